/*
 * Runs a language server for open screenplays. The calling thread only reads frames and sorts
 * them; a message thread runs requests and notifications in the order they came, an analysis
 * thread turns changed texts into Scripts and publishes their diagnostics, and a save thread
 * parses saved files into their project. An edit replaces a Doc's text and marks it dirty; a
 * finished save marks the project's scripts dirty again, so they are analysed against the new
 * story. docsMu_ guards the documents and the save queue, and cancelling ctx_ ends the waits of
 * the worker threads when the server stops.
 */
#include "lsp/server.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <malloc.h>

#include <fmt/format.h>

#include "core/fs.h"
#include "daemon/binder.h"
#include "daemon/json_value.h"
#include "daemon/transport.h"
#include "lsp/features.h"
#include "lsp/framing.h"
#include "lsp/project.h"
#include "lsp/rpc.h"
#include "lsp/script.h"
#include "project/paths.h"
#include "signals/lifecycle.h"
#include "signals/log.h"
#include "version/version.h"

namespace lsp {

namespace {

namespace daemon = oru::daemon;
using daemon::Call;
using daemon::MethodResult;
using daemon::ParamField;
namespace param = daemon::param;
using core::List;
using core::Map;
using core::Value;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kSignalCommand = "zarno.signal";
constexpr std::string_view kCreateProjectCommand = "zarno.createProject";
constexpr auto kMinWindow = std::chrono::milliseconds(50);
constexpr auto kMaxWindow = std::chrono::milliseconds(500);
// How long fresh() waits for the current text's analysis before it settles for an older one, or
// for none.
constexpr auto kFreshWait = std::chrono::seconds(5);
// When the editor has not answered within this time, the save goes on without progress reports.
constexpr auto kProgressCreateWait = std::chrono::seconds(2);

// ---- params of the bound methods ----

struct InitializeParams {
    Map capabilities;
    static std::span<const ParamField<InitializeParams>> fields() {
        using P = InitializeParams;
        // Static, because the returned span only points at the array and is read after this
        // function has returned.
        static constexpr ParamField<P> f[] = {param::object<&P::capabilities>("capabilities")};
        return f;
    }
};

struct DocumentParams {  // didOpen, didClose, didSave, documentSymbol
    Map textDocument;
    static std::span<const ParamField<DocumentParams>> fields() {
        using P = DocumentParams;
        static constexpr ParamField<P> f[] = {param::object<&P::textDocument>("textDocument", param::Required)};
        return f;
    }
};

struct ChangeParams {
    Map textDocument;
    List contentChanges;
    static std::span<const ParamField<ChangeParams>> fields() {
        using P = ChangeParams;
        // The change list is not marked Required: with an empty one didChange keeps the text's
        // content and still takes over the version.
        static constexpr ParamField<P> f[] = {param::object<&P::textDocument>("textDocument", param::Required),
                                              param::list<&P::contentChanges>("contentChanges")};
        return f;
    }
};

struct PositionParams {  // hover, completion
    Map textDocument;
    Map position;
    static std::span<const ParamField<PositionParams>> fields() {
        using P = PositionParams;
        static constexpr ParamField<P> f[] = {param::object<&P::textDocument>("textDocument", param::Required),
                                              param::object<&P::position>("position", param::Required)};
        return f;
    }
};

struct CodeActionParams {
    Map textDocument;
    Map context;
    static std::span<const ParamField<CodeActionParams>> fields() {
        using P = CodeActionParams;
        static constexpr ParamField<P> f[] = {param::object<&P::textDocument>("textDocument", param::Required),
                                              param::object<&P::context>("context")};
        return f;
    }
};

struct CommandParams {
    std::string command;
    List arguments;
    static std::span<const ParamField<CommandParams>> fields() {
        using P = CommandParams;
        static constexpr ParamField<P> f[] = {param::text<&P::command>("command", param::Required),
                                              param::list<&P::arguments>("arguments")};
        return f;
    }
};

daemon::IpcError failed(std::string message) { return daemon::ipcError(std::string(kRequestFailed), std::move(message)); }

// Ids are compared in their encoded form, which keeps the number 1 and the string "1" apart. An id
// that cannot be encoded gives an empty key.
std::string idKey(const Value& id) { return daemon::encodeJsonValue(id).value_or(std::string()); }

// Null when the key is absent. The pointer leads into the map itself, so it must not outlive it.
const Value* memberOf(const Map& m, std::string_view key) {
    auto it = m.find(key);
    return it == m.end() ? nullptr : &it->second;
}

// Follows the keys down through nested objects and is true only if the last one holds a true
// boolean. For {"window", "workDoneProgress"} it needs an object under "window" with a true
// "workDoneProgress" in it; a missing key or another type on the way gives false.
bool trueAt(const Map& m, std::initializer_list<std::string_view> path) {
    const Map* at = &m;
    const Value* v = nullptr;
    for (auto key : path) {
        if (!at) return false;
        v = memberOf(*at, key);
        if (!v) return false;
        // Null when the value is not an object. That is normal after the last key, so it is only
        // checked when another key follows.
        at = v->asMap();
    }
    return v && v->asBool().value_or(false);
}

// One open document. Text and Script are never altered once they are stored here, only replaced by
// new ones, so a thread copies the pointer under docsMu_ and then reads the object without the
// lock. The uri stays as didOpen set it. A closed Doc lives on for as long as a thread still works
// with it.
struct Doc {
    std::string uri;
    std::string path;     // the file behind a file URI; empty for others
    std::string project;  // the project root; empty when the script has none
    std::shared_ptr<const Text> text;
    int version = 0;
    std::shared_ptr<const Script> script;    // the latest analysis
    std::shared_ptr<const Script> lastGood;  // the latest one that gave a story (names to complete)
    bool dirty = false;
    // Begins at the clock's epoch, so a newly opened document is due at once.
    Clock::time_point lastStart{};
    Clock::duration window = kMinWindow;
};

class Server {
public:
    explicit Server(const ServerOptions& opts)
        : opts_(opts), out_(opts.out), reg_(rpcEnvelopes()), client_(daemon::Client::stdioClient(-1, -1, 0, {})),
          ctx_(core::Context::background()->withCancel()) {
        // The handlers are registered before run() starts a thread, and nothing is added
        // afterwards.
        bind();
    }

    int run();

private:
    // ---- plumbing ----
    void log(const std::string& line) const {
        if (opts_.log) opts_.log(line);
    }
    void send(const std::string& body) { out_.write(body); }
    void notify(std::string_view method, Value params) { send(notification(method, params)); }
    void showMessage(int type, const std::string& text) {
        notify("window/showMessage", Value(Map{{"message", Value(text)}, {"type", Value(type)}}));
    }
    void bind();
    void process();      // the message thread
    void liveLoop();     // the in-memory analysis thread
    void projectLoop();  // the save thread
    void handle(const Message& m);
    // A request to the editor; waits (up to `wait`) for its answer, null when none came.
    std::optional<Value> ask(std::string_view method, Value params, Clock::duration wait);
    void answered(const Message& m);
    void cancel(const Value& id);

    // ---- documents ----
    std::shared_ptr<Doc> doc(const Map& textDocument);
    void schedule(Doc& d);  // docsMu_ held
    // The document's analysis of its current version (waiting a little for the analysis thread).
    std::shared_ptr<const Script> fresh(const std::shared_ptr<Doc>& d);
    void publish(const std::string& uri);
    void publishProject(const std::string& root);
    void reanalyse(const std::string& root);
    StateOf stateFor(const std::string& project);

    // ---- handlers ----
    MethodResult initialize(const InitializeParams& p);
    MethodResult didOpen(const DocumentParams& p);
    MethodResult didChange(const ChangeParams& p);
    MethodResult didSave(const DocumentParams& p);
    MethodResult didClose(const DocumentParams& p);
    MethodResult documentSymbol(const DocumentParams& p);
    MethodResult hover(const PositionParams& p);
    MethodResult completion(const PositionParams& p);
    MethodResult codeAction(const CodeActionParams& p);
    MethodResult executeCommand(const CommandParams& p);
    MethodResult signalCommand(const Map& args);
    MethodResult createProject(const Map& args);
    void save(const std::string& uri);

    // A reference, not a copy: the options must outlive the server.
    const ServerOptions& opts_;
    FrameWriter out_;
    daemon::Registry reg_;
    std::shared_ptr<daemon::Client> client_;  // the binder's handle on the caller; nothing is written through it
    std::shared_ptr<core::Context> ctx_;      // ends when the server stops: running children are killed

    // Lifecycle (message thread only, except shutdown_ read at the end).
    bool initialized_ = false;
    std::atomic<bool> shutdown_{false};
    bool progressCap_ = false;

    // The inbox of the message thread and the request it is working on.
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<Message> inbox_;
    std::set<std::string> cancelled_;
    // Empty between requests. It is set and cleared together with currentCtx_, under mu_, because
    // the reading thread compares it in cancel().
    std::string currentId_;
    std::shared_ptr<core::Context> currentCtx_;
    bool stopping_ = false;

    // Open documents; the analysis thread waits on docsCv_.
    std::mutex docsMu_;
    std::condition_variable docsCv_;
    // Signalled when the analysis thread has stored a script and when the server stops; fresh()
    // waits on it with docsMu_.
    std::condition_variable freshCv_;
    std::map<std::string, std::shared_ptr<Doc>> docs_;

    // Saves waiting for the save thread (document URIs, in order).
    std::deque<std::string> saves_;
    // Used with docsMu_, which guards saves_ as well as the documents.
    std::condition_variable savesCv_;
    std::uint64_t saveCount_ = 0;  // save thread only

    // The story each project holds (ids are carried over from it).
    PriorStories priors_;

    // What each project's signals log says (by project root).
    std::mutex logsMu_;
    std::map<std::string, LogState> logs_;

    // Diagnostics go out one document at a time, each from the latest analysis.
    std::mutex publishMu_;

    // The editor's answers to the server's own requests.
    std::mutex askMu_;
    std::condition_variable askCv_;
    std::int64_t nextAsk_ = 1;
    // An entry exists only while ask() waits for it; an empty optional means that no answer has
    // come yet.
    std::map<std::string, std::optional<Value>> asked_;
};

// ---- reading ----

int Server::run() {
    // This thread goes on reading while the others work. That is what lets a cancellation reach a
    // request that is already running, and lets an answer reach ask() while the save thread is
    // blocked in it.
    std::thread processor([this] { process(); });
    std::thread live([this] { liveLoop(); });
    std::thread saver([this] { projectLoop(); });
    FrameReader reader(opts_.in);
    std::string body, problem;
    bool exitAsked = false;
    while (!exitAsked) {
        const auto st = reader.next(body, problem);
        // The input has ended without an "exit"; the threads are wound down in the same way as
        // after one.
        if (st == FrameReader::Status::End) break;
        if (st == FrameReader::Status::Broken) {
            // A broken frame yields no message and so no id to answer, which is why it is only
            // logged and reading goes on with the next one.
            log("zarno-oru lsp: skipped a broken message: " + problem);
            continue;
        }
        Message m = classify(body);
        switch (m.kind) {
        case Message::Kind::Invalid:
            send(rpcEnvelopes().error(m.envelope.id, m.problem));
            break;
        case Message::Kind::Response:
            answered(m);
            break;
        case Message::Kind::Notification:
            if (m.envelope.method == "exit") {
                exitAsked = true;
                break;
            }
            // Handled here and not queued: in the inbox it would wait behind the very request it
            // is meant to stop.
            if (m.envelope.method == "$/cancelRequest") {
                if (const Map* p = m.envelope.params.asMap())
                    if (const Value* id = memberOf(*p, "id")) cancel(*id);
                break;
            }
            // Other notifications share the inbox with the requests, so a hover sent after an edit
            // is handled after that edit has been applied.
            [[fallthrough]];
        case Message::Kind::Request: {
            std::lock_guard lock(mu_);
            inbox_.push_back(std::move(m));
            cv_.notify_one();
            break;
        }
        }
    }
    {
        std::lock_guard lock(mu_);
        // Set under mu_, so process() cannot test the flag, find it false and then miss the
        // wake-up. It leaves its loop without handling what is still in the inbox.
        stopping_ = true;
        cv_.notify_all();
    }
    // Comes before the notifications below, because the woken threads test ctx_->done() and would
    // otherwise go back to waiting. Taking docsMu_ before notifying makes sure that a thread which
    // has just tested it is already in its wait.
    ctx_->cancel();
    {
        std::lock_guard lock(docsMu_);
        docsCv_.notify_all();
        freshCv_.notify_all();
        savesCv_.notify_all();
    }
    askCv_.notify_all();
    processor.join();
    live.join();
    saver.join();
    // Read after the joins, when no thread can change it any more. The result is 0 only if a
    // "shutdown" request was handled before the end.
    return shutdown_ ? 0 : 1;
}

void Server::cancel(const Value& id) {
    const std::string key = idKey(id);
    std::lock_guard lock(mu_);
    // The context is tested too, since between requests currentId_ is empty and could equal the
    // key of an id that failed to encode. Cancelling only ends the context; handle() then sends
    // the one answer the request gets.
    if (key == currentId_ && currentCtx_) {
        currentCtx_->cancel();
        return;
    }
    // Only a request still waiting is marked, so the set never outgrows the inbox.
    for (const auto& m : inbox_)
        if (m.kind == Message::Kind::Request && idKey(m.envelope.id) == key) cancelled_.insert(key);
}

void Server::answered(const Message& m) {
    std::lock_guard lock(askMu_);
    auto it = asked_.find(idKey(m.envelope.id));
    // Nobody waits for this id: ask() has given up and erased its entry, or the id was never one
    // of the server's.
    if (it == asked_.end()) return;
    // An error is stored as a null value, which still counts as an answer and wakes the waiting
    // ask() before its time is up.
    it->second = m.error.isNull() ? m.result : Value();
    askCv_.notify_all();
}

// Must not be called on the reading thread, since that is the one that delivers the answer. The
// lock is released while the wait goes on, so answered() can fill in the entry.
std::optional<Value> Server::ask(std::string_view method, Value params, Clock::duration wait) {
    std::string key;
    Value id;
    {
        std::lock_guard lock(askMu_);
        id = Value("zarno-" + std::to_string(nextAsk_++));
        key = idKey(id);
        // The entry has to exist before the request goes out: an answer that arrived first would
        // find no entry and be dropped.
        asked_.emplace(key, std::nullopt);
    }
    send(request(id, method, params));
    std::unique_lock lock(askMu_);
    askCv_.wait_for(lock, wait, [&] { return asked_[key].has_value() || ctx_->done(); });
    // Copied before the entry is erased. After a timeout or a stop it is still empty, and an
    // answer that comes later finds no entry.
    auto v = asked_[key];
    asked_.erase(key);
    return v;
}

// ---- the message thread ----

void Server::process() {
    for (;;) {
        Message m;
        {
            std::unique_lock lock(mu_);
            cv_.wait(lock, [&] { return stopping_ || !inbox_.empty(); });
            if (stopping_) return;
            m = std::move(inbox_.front());
            inbox_.pop_front();
        }
        // Runs without mu_, so the reading thread can go on filling the inbox and cancel this very
        // message.
        handle(m);
    }
}

// Runs one message. A notification gets no answer, so its failures only go to the log; a request
// gets exactly one, whether it was cancelled, refused, failed, threw or succeeded.
void Server::handle(const Message& m) {
    const daemon::Envelope& env = m.envelope;
    const bool isRequest = m.kind == Message::Kind::Request;
    const daemon::Envelopes& rpc = rpcEnvelopes();
    if (!isRequest) {
        // Notifications before initialize and after shutdown are dropped, as
        // are those of methods not bound here (their failure is never sent).
        if (!initialized_ || shutdown_) return;
        if (const daemon::Method* method = reg_.find(env.method)) {
            try {
                Call call(*client_, reg_);
                if (auto r = method->run(call, env); !r)
                    log(fmt::format("zarno-oru lsp: {}: {}", env.method, r.error().message));
            } catch (const std::exception& ex) {
                log(fmt::format("zarno-oru lsp: {}: {}", env.method, ex.what()));
            }
        }
        return;
    }
    const std::string key = idKey(env.id);
    {
        std::lock_guard lock(mu_);
        // Cancelled while it waited in the inbox: it is answered without being run. Erasing the
        // mark here means that it applies to this one request only.
        if (cancelled_.erase(key)) {
            send(rpc.error(env.id, daemon::ipcError(std::string(kRequestCancelled), "request cancelled")));
            return;
        }
        currentId_ = key;
        // A context below the server's own: cancelling it stops this request alone, while
        // cancelling ctx_ stops this one too.
        currentCtx_ = ctx_->withCancel();
    }
    std::string answer;
    // The order of the tests matters: before "initialize" any other request is refused as
    // uninitialized, even an unknown one, and after "shutdown" every request is refused, a second
    // "shutdown" included.
    if (!initialized_ && env.method != "initialize") {
        answer = rpc.error(env.id, daemon::ipcError(std::string(kServerNotInitialized), "server not initialized"));
    } else if (shutdown_) {
        answer = rpc.error(env.id, daemon::ipcError(std::string(kInvalidRequest), "server is shutting down"));
    } else if (const daemon::Method* method = reg_.find(env.method); !method) {
        answer = rpc.error(env.id, daemon::ipcError(std::string(kMethodNotFound), "unknown method '" + env.method + "'"));
    } else {
        try {
            Call call(*client_, reg_);
            MethodResult r = method->run(call, env);
            answer = r ? rpc.result(env.id, *r) : rpc.error(env.id, r.error());
        } catch (const std::exception& ex) {
            // An exception becomes an error answer, so the editor is not left waiting and the
            // thread goes on to the clean-up below.
            answer = rpc.error(env.id, daemon::ipcError("IO_ERROR", std::string("internal error: ") + ex.what()));
        }
    }
    {
        std::lock_guard lock(mu_);
        // A request cancelled while it ran is answered as cancelled even if its handler finished
        // with a result. When the whole server is stopping, the handler's own answer is kept.
        if (currentCtx_->done() && !ctx_->done())
            answer = rpc.error(env.id, daemon::ipcError(std::string(kRequestCancelled), "request cancelled"));
        // Cleared in the same locked step as the test above, so a cancellation that comes later no
        // longer matches this request.
        currentId_.clear();
        currentCtx_.reset();
    }
    send(answer);
}

void Server::bind() {
    // Takes the parameter type from the handler's signature, so the registry reads the message
    // into P by its fields() before the handler is called.
    auto bindOne = [this]<typename P>(std::string name, MethodResult (Server::*fn)(const P&)) {
        reg_.method<P>(std::move(name), [this, fn](Call&, const P& p) { return (this->*fn)(p); });
    };
    bindOne("initialize", &Server::initialize);
    reg_.method<daemon::NoParams>("initialized", [](Call&, const daemon::NoParams&) -> MethodResult { return Value(); });
    reg_.method<daemon::NoParams>("shutdown", [this](Call&, const daemon::NoParams&) -> MethodResult {
        // Only sets the flag. The threads keep running until "exit" arrives or the input ends, and
        // handle() turns away what comes in between.
        shutdown_ = true;
        return Value();
    });
    bindOne("textDocument/didOpen", &Server::didOpen);
    bindOne("textDocument/didChange", &Server::didChange);
    bindOne("textDocument/didSave", &Server::didSave);
    bindOne("textDocument/didClose", &Server::didClose);
    bindOne("textDocument/documentSymbol", &Server::documentSymbol);
    bindOne("textDocument/hover", &Server::hover);
    bindOne("textDocument/completion", &Server::completion);
    bindOne("textDocument/codeAction", &Server::codeAction);
    bindOne("workspace/executeCommand", &Server::executeCommand);
}

MethodResult Server::initialize(const InitializeParams& p) {
    if (initialized_) return std::unexpected(daemon::ipcError(std::string(kInvalidRequest), "already initialized"));
    // Set by the request itself; the "initialized" notification that follows changes nothing here.
    initialized_ = true;
    progressCap_ = trueAt(p.capabilities, {"window", "workDoneProgress"});
    // What is announced here has to match the code. Sync kind 2 is the protocol's incremental one,
    // so didChange must apply ranges, and the commands listed are the ones executeCommand accepts.
    const Map capabilities{
        {"codeActionProvider", Value(Map{{"codeActionKinds", Value(List{Value("quickfix")})}})},
        {"completionProvider", Value(Map{{"resolveProvider", Value(false)}})},
        {"documentSymbolProvider", Value(true)},
        {"executeCommandProvider",
         Value(Map{{"commands", Value(List{Value(kSignalCommand), Value(kCreateProjectCommand)})}})},
        {"hoverProvider", Value(true)},
        {"positionEncoding", Value("utf-16")},
        {"textDocumentSync", Value(Map{{"change", Value(2)},
                                       {"openClose", Value(true)},
                                       {"save", Value(Map{{"includeText", Value(false)}})}})},
    };
    return Value(Map{{"capabilities", Value(capabilities)},
                     {"serverInfo", Value(Map{{"name", Value("zarno-oru")},
                                              {"version", Value(version::getBuildInfo().version)}})}});
}

// ---- documents ----

std::shared_ptr<Doc> Server::doc(const Map& textDocument) {
    auto uri = uriOf(textDocument);
    if (!uri) return nullptr;
    std::lock_guard lock(docsMu_);
    auto it = docs_.find(*uri);
    return it == docs_.end() ? nullptr : it->second;
}

// Marking a document that is already dirty changes nothing: several edits made before the analysis
// thread gets to it end in one analysis of the latest text.
void Server::schedule(Doc& d) {
    d.dirty = true;
    docsCv_.notify_all();
}

MethodResult Server::didOpen(const DocumentParams& p) {
    auto uri = uriOf(p.textDocument);
    const Value* text = memberOf(p.textDocument, "text");
    if (!uri || !text || !text->asString()) return std::unexpected(invalidParams("didOpen needs a uri and a text"));
    auto d = std::make_shared<Doc>();
    d->uri = *uri;
    if (const Value* v = memberOf(p.textDocument, "version"); v && v->asInt()) d->version = int(*v->asInt());
    d->text = std::make_shared<const Text>(*text->asString());
    if (auto path = uriToPath(*uri)) {
        d->path = *path;
        // A project given in the options applies to each file and no search is made. A document
        // whose URI is not a file gets neither path nor project: it is analysed, but never saved
        // into a project.
        if (!opts_.project.empty()) d->project = opts_.project;
        else if (auto root = FindProject(*path)) d->project = *root;
    }
    std::lock_guard lock(docsMu_);
    // Opening a URI again puts a new Doc in place of the old one; liveLoop compares the pointers
    // to notice this.
    docs_[*uri] = d;
    schedule(*d);
    return Value();
}

MethodResult Server::didChange(const ChangeParams& p) {
    auto d = doc(p.textDocument);
    if (!d) return Value();  // a document never opened: nothing to change
    std::lock_guard lock(docsMu_);
    // The edits go into a copy. The analysis thread may still be reading the old text, and if a
    // change is rejected halfway the document keeps the text it had.
    auto text = std::make_shared<Text>(*d->text);
    // The changes apply in order, each range counted in the text the previous one left. One
    // without a range replaces the whole text.
    for (const auto& change : p.contentChanges) {
        const Map* c = change.asMap();
        const Value* with = c ? memberOf(*c, "text") : nullptr;
        if (!with || !with->asString()) return std::unexpected(invalidParams("a content change needs a text"));
        const Value* range = memberOf(*c, "range");
        if (range && !range->isNull()) {
            auto r = rangeOf(*range);
            if (!r) return std::unexpected(invalidParams("a content change has an invalid range"));
            text->replace(*r, *with->asString());
        } else {
            text->assign(*with->asString());
        }
    }
    if (const Value* v = memberOf(p.textDocument, "version"); v && v->asInt()) d->version = int(*v->asInt());
    // A new pointer for each change is also how fresh() tells whether a script belongs to the
    // current text.
    d->text = std::move(text);
    schedule(*d);
    return Value();
}

MethodResult Server::didSave(const DocumentParams& p) {
    auto d = doc(p.textDocument);
    if (!d) return Value();
    std::lock_guard lock(docsMu_);
    // Only queued here: parsing into the project takes long, and requests would have to wait for
    // it on this thread.
    saves_.push_back(d->uri);
    savesCv_.notify_all();
    return Value();
}

MethodResult Server::didClose(const DocumentParams& p) {
    auto uri = uriOf(p.textDocument);
    if (!uri) return Value();
    {
        std::lock_guard lock(docsMu_);
        // Erased before publishMu_ is taken. A publish already under way then finishes before the
        // empty list goes out, and a later one finds no document, so no diagnostics are left
        // showing for a closed script.
        if (!docs_.erase(*uri)) return Value();
    }
    std::lock_guard lock(publishMu_);
    notify("textDocument/publishDiagnostics", Value(Map{{"diagnostics", Value(List{})}, {"uri", Value(*uri)}}));
    return Value();
}

// Compares text pointers, not versions, to see whether the latest script was made from the current
// text. After the wait it returns whatever there is: perhaps an older script, or null if none was
// ever stored. A script marked dirty only because its project changed counts as fresh, its text
// being the same.
std::shared_ptr<const Script> Server::fresh(const std::shared_ptr<Doc>& d) {
    std::unique_lock lock(docsMu_);
    freshCv_.wait_for(lock, kFreshWait, [&] {
        return ctx_->done() || (d->script && d->script->text == d->text);
    });
    return d->script;
}

StateOf Server::stateFor(const std::string& project) {
    if (project.empty()) return {};
    std::shared_ptr<const LogState::Table> table;
    {
        std::lock_guard lock(logsMu_);
        LogState& log = logs_[project];
        // Brings the table up to what the log file says now, so an event written just before this
        // call can be looked up through the result.
        log.refresh(project::Paths(project).signalsLog());
        table = log.table();
    }
    // The function holds the table by shared pointer, so the entries it returns stay valid as long
    // as it does, with no lock held. They must not be used after it is gone.
    return [table](std::string_view hash) -> const LoggedState* {
        auto it = table->find(hash);
        return it == table->end() ? nullptr : &it->second;
    };
}

void Server::publish(const std::string& uri) {
    // Held from choosing the script until it is sent; otherwise two threads could send an older
    // result after a newer one. docsMu_ is taken inside it, so this must never be called with
    // docsMu_ held.
    std::lock_guard publishing(publishMu_);
    std::shared_ptr<const Script> script;
    std::string project;
    {
        std::lock_guard lock(docsMu_);
        auto it = docs_.find(uri);
        if (it == docs_.end() || !it->second->script) return;
        script = it->second->script;
        project = it->second->project;
    }
    Map params{{"diagnostics", Diagnostics(*script, stateFor(project))}, {"uri", Value(uri)}};
    // The version that was analysed, which may be behind the document's, so the editor can tell
    // what text the ranges refer to.
    params.emplace("version", Value(script->version));
    notify("textDocument/publishDiagnostics", Value(std::move(params)));
}

void Server::publishProject(const std::string& root) {
    // The URIs are collected first because publish() takes docsMu_ itself. A document closed in
    // between is skipped there.
    std::vector<std::string> uris;
    {
        std::lock_guard lock(docsMu_);
        for (const auto& [uri, d] : docs_)
            if (d->project == root) uris.push_back(uri);
    }
    for (const auto& uri : uris) publish(uri);
}

// ---- the analysis thread ----

void Server::liveLoop() {
    std::unique_lock lock(docsMu_);
    while (!ctx_->done()) {
        // The dirty document that may be analysed soonest.
        std::shared_ptr<Doc> next;
        Clock::time_point due = Clock::time_point::max();
        for (const auto& [uri, d] : docs_) {
            if (!d->dirty) continue;
            const auto at = d->lastStart + d->window;
            if (!next || at < due) next = d, due = at;
        }
        if (!next) {
            docsCv_.wait(lock);
            continue;
        }
        if (due > Clock::now()) {
            // Ends early when schedule() signals, so another document that is due sooner need not
            // wait for this one.
            docsCv_.wait_until(lock, due);
            continue;
        }
        // Cleared before the lock is released, together with taking the text: an edit made during
        // the analysis sets it again, and the newer text gets its own round.
        next->dirty = false;
        next->lastStart = Clock::now();
        auto text = next->text;
        const int version = next->version;
        const std::string project = next->project;
        ScriptOptions so;
        // The file name without its last extension: "/films/Night Bus.fountain" gives "Night Bus".
        // A document without a path gives an empty title.
        so.fallbackTitle = std::filesystem::path(next->path).stem().string();
        lock.unlock();
        if (!project.empty()) so.prior = priors_.get(project);
        auto script = AnalyseScript(text, version, so);
        lock.lock();
        const auto took = Clock::now() - next->lastStart;
        // The next analysis may start this long after the start of the last one, not after its
        // end. One that took 10 ms gives a window of 50 ms, one of 120 ms gives 120 ms, and one of
        // 2 s gives 500 ms.
        next->window = std::clamp<Clock::duration>(took, kMinWindow, kMaxWindow);
        // The document may have been closed during the analysis, or closed and opened again as
        // another Doc under the same URI. In both cases this result is dropped; the new Doc is
        // dirty on its own account.
        const bool open = docs_.contains(next->uri) && docs_[next->uri] == next;
        if (!open) continue;
        next->script = script;
        // Kept while the text is briefly no screenplay, for instance with its only heading
        // deleted, so completion still has names to offer.
        if (script->problem.empty()) next->lastGood = script;
        freshCv_.notify_all();
        const std::string uri = next->uri;
        // publish() takes publishMu_ and then docsMu_, so the lock has to be released first.
        lock.unlock();
        script.reset();
        publish(uri);
        // The previous analysis and the parse's buffers have been let go:
        // give the memory back, so a large script open for hours does not
        // keep its peak.
        ::malloc_trim(0);
        lock.lock();
    }
}

// ---- the save thread ----

void Server::projectLoop() {
    std::unique_lock lock(docsMu_);
    while (!ctx_->done()) {
        if (saves_.empty()) {
            savesCv_.wait(lock);
            continue;
        }
        const std::string uri = saves_.front();
        saves_.pop_front();
        lock.unlock();
        save(uri);
        lock.lock();
    }
}

void Server::save(const std::string& uri) {
    std::shared_ptr<Doc> d;
    {
        std::lock_guard lock(docsMu_);
        auto it = docs_.find(uri);
        if (it == docs_.end()) return;
        d = it->second;
    }
    // The script serves as a check here: it shows whether the text is a screenplay before the
    // project is touched. What gets saved is the file at `path`.
    auto script = fresh(d);
    std::string path, root;
    {
        std::lock_guard lock(docsMu_);
        path = d->path;
        root = d->project;
    }
    if (path.empty() || root.empty() || !script) return;  // nothing to save into
    if (!script->problem.empty()) {
        // Never let a text that is not a whole screenplay replace a project's story.
        log("zarno-oru lsp: " + path + " not parsed into " + root + ": " + script->problem);
        return;
    }
    const std::string token = "zarno-save-" + std::to_string(++saveCount_);
    // The editor is asked for a progress display only if it announced support. Without an answer
    // in time, report() does nothing and the save itself goes on unchanged.
    const bool progress = progressCap_ && ask("window/workDoneProgress/create", Value(Map{{"token", Value(token)}}),
                                              kProgressCreateWait).has_value();
    auto report = [&](Map value) {
        if (progress) notify("$/progress", Value(Map{{"token", Value(token)}, {"value", Value(std::move(value))}}));
    };
    const std::string name = std::filesystem::path(path).filename().string();
    report(Map{{"kind", Value("begin")}, {"title", Value("zarno: analysing " + name)}, {"percentage", Value(0)},
               {"cancellable", Value(false)}});
    SaveSteps steps;
    steps.progress = [&](std::string_view step, int percent) {
        report(Map{{"kind", Value("report")}, {"message", Value(step)}, {"percentage", Value(percent)}});
    };
    auto outcome = SaveIntoProject(ctx_, opts_.toolsPath, path, root, steps);
    if (!outcome) {
        report(Map{{"kind", Value("end")}, {"message", Value("failed")}});
        // A save that failed because the server is stopping is not reported to the writer as an
        // error.
        if (!ctx_->done()) showMessage(1, "zarno: " + outcome.error().message());
        return;
    }
    // The closing message reads "story unchanged" for a skipped save, otherwise for example "1
    // finding" or "3 findings".
    report(Map{{"kind", Value("end")},
               {"message", Value(outcome->skipped ? std::string("story unchanged")
                                                  : fmt::format("{} finding{}", outcome->findings,
                                                                outcome->findings == 1 ? "" : "s"))}});
    reanalyse(root);
}

void Server::reanalyse(const std::string& root) {
    // The project's story changed: its scripts are analysed again against it
    // (their ids carried from it), and their diagnostics follow the log.
    std::lock_guard lock(docsMu_);
    for (auto& [uri, d] : docs_)
        if (d->project == root) schedule(*d);
}

// ---- requests ----

MethodResult Server::documentSymbol(const DocumentParams& p) {
    auto d = doc(p.textDocument);
    if (!d) return Value(List{});
    auto s = fresh(d);
    return s ? DocumentSymbols(*s) : Value(List{});
}

MethodResult Server::hover(const PositionParams& p) {
    auto d = doc(p.textDocument);
    auto pos = positionOf(Value(p.position));
    // Tested before the document, so an invalid position is an error even for a script that is not
    // open.
    if (!pos) return std::unexpected(invalidParams("invalid position"));
    if (!d) return Value();
    auto s = fresh(d);
    // The project can be read without the lock because only this thread ever sets it, in didOpen
    // and createProject.
    return s ? Hover(*s, *pos, stateFor(d->project)) : Value();
}

MethodResult Server::completion(const PositionParams& p) {
    auto d = doc(p.textDocument);
    auto pos = positionOf(Value(p.position));
    if (!pos) return std::unexpected(invalidParams("invalid position"));
    if (!d) return Value(List{});
    std::shared_ptr<const Text> text;
    std::shared_ptr<const Script> names;
    {
        std::lock_guard lock(docsMu_);
        text = d->text;
        // Completion does not wait for the analysis: it looks at the text as it is now and takes
        // the names from the last script that gave a story.
        names = d->lastGood;
    }
    static const Script empty;
    return Completion(*text, *pos, names ? *names : empty);
}

MethodResult Server::codeAction(const CodeActionParams& p) {
    auto d = doc(p.textDocument);
    if (!d) return Value(List{});
    std::string project, path;
    {
        std::lock_guard lock(docsMu_);
        project = d->project;
        path = d->path;
    }
    List actions;
    // Without a project there is no signals log to act on, so the only offer is to create one, and
    // only for a script that is a file.
    if (project.empty()) {
        if (!path.empty())
            actions.push_back(Value(Map{
                {"command", Value(Map{{"arguments", Value(List{Value(Map{{"uri", Value(d->uri)}})})},
                                      {"command", Value(kCreateProjectCommand)},
                                      {"title", Value("Create a zarno project for this script")}})},
                {"kind", Value("quickfix")},
                {"title", Value("Create a zarno project for this script (in " + NewProjectDir(path) + ")")}}));
        return Value(std::move(actions));
    }
    const Value* diags = memberOf(p.context, "diagnostics");
    if (!diags || !diags->asList()) return Value(std::move(actions));
    static constexpr std::pair<std::string_view, std::string_view> kActions[] = {
        {"ack", "Acknowledge"}, {"defer", "Defer"}, {"ignore", "Ignore"}, {"resolve", "Mark resolved"}};
    for (const auto& diag : *diags->asList()) {
        const Map* dm = diag.asMap();
        // The editor passes on diagnostics of other tools as well; those are skipped, as are ones
        // that carry no hash to name the finding by.
        if (!dm || core::StringAt(*dm, "source") != kSource) continue;
        const Value* data = memberOf(*dm, "data");
        const std::string hash = data && data->asMap() ? core::StringAt(*data->asMap(), "stateHash") : "";
        if (hash.empty()) continue;
        const std::string message = core::StringAt(*dm, "message");
        for (const auto& [action, title] : kActions) {
            // These are the keys signalCommand reads. Each diagnostic gets one action for each
            // entry of kActions, so two diagnostics give eight.
            const Map args{{"action", Value(action)}, {"stateHash", Value(hash)}, {"uri", Value(d->uri)}};
            actions.push_back(Value(Map{
                {"command", Value(Map{{"arguments", Value(List{Value(args)})},
                                      {"command", Value(kSignalCommand)},
                                      {"title", Value(std::string(title))}})},
                {"diagnostics", Value(List{diag})},
                {"kind", Value("quickfix")},
                {"title", Value(fmt::format("{}: {}", title, message))}}));
        }
    }
    return Value(std::move(actions));
}

MethodResult Server::executeCommand(const CommandParams& p) {
    const Map* args = !p.arguments.empty() ? p.arguments.front().asMap() : nullptr;
    if (p.command == kSignalCommand || p.command == kCreateProjectCommand) {
        if (!args) return std::unexpected(invalidParams(p.command + " needs one argument object"));
        return p.command == kSignalCommand ? signalCommand(*args) : createProject(*args);
    }
    return std::unexpected(invalidParams("unknown command '" + p.command + "'"));
}

MethodResult Server::signalCommand(const Map& args) {
    const std::string uri = core::StringAt(args, "uri"), hash = core::StringAt(args, "stateHash");
    const signals::LifecycleAction* action = signals::FindLifecycleAction(core::StringAt(args, "action"));
    if (!action) return std::unexpected(invalidParams("unknown action '" + core::StringAt(args, "action") + "'"));
    auto d = doc(Map{{"uri", Value(uri)}});
    if (!d) return std::unexpected(failed("document not open: " + uri));
    std::string root;
    std::shared_ptr<const Script> script;
    {
        std::lock_guard lock(docsMu_);
        root = d->project;
        // Holding the script keeps the findings alive while `f` points into them below, even if a
        // newer analysis replaces it.
        script = d->script;
    }
    if (root.empty()) return std::unexpected(failed("the script has no project"));
    const project::Paths paths(root);
    const std::string log = paths.signalsLog();
    // Looks the hash up in the log as it is now, refreshed on each call. The id is copied out
    // because the entry belongs to `state`, which ends with the lambda.
    auto signalId = [&]() -> std::string {
        const StateOf state = stateFor(root);
        const LoggedState* e = state(hash);
        return e ? e->signalId : std::string();
    };
    std::string id = signalId();
    if (id.empty()) {
        // A finding of unsaved text: recorded as detected first, so that what
        // the writer did about it has something to belong to.
        const Finding* f = nullptr;
        if (script)
            for (const auto& x : script->findings)
                if (x.stateHash == hash) f = &x;
        if (!f) return std::unexpected(failed("no such finding in the current text"));
        if (auto st = core::makeDirs(paths.zarnoDir()); !st) return std::unexpected(failed(st.error().message()));
        if (auto st = signals::SignalGenerator().WriteSignalDetectedEvent(log, f->signal); !st)
            return std::unexpected(failed(st.error().message()));
        // Looked up again because the event just written is what gives the finding an id in the
        // log.
        id = signalId();
        if (id.empty()) return std::unexpected(failed("the finding could not be recorded"));
    }
    auto change = signals::ApplyLifecycle(log, id, action->eventType, "", "");
    if (!change) return std::unexpected(failed(change.error().message()));
    // The analysis has not changed, only the log, so the diagnostics are sent again without a new
    // parse. This covers all open scripts of the project, since they share its log.
    publishProject(root);
    return Value(Map{{"eventType", Value(change->eventType)}, {"signalId", Value(change->signalId)}});
}

MethodResult Server::createProject(const Map& args) {
    auto d = doc(Map{{"uri", Value(core::StringAt(args, "uri"))}});
    if (!d) return std::unexpected(failed("document not open: " + core::StringAt(args, "uri")));
    auto script = fresh(d);
    std::string path, existing;
    {
        std::lock_guard lock(docsMu_);
        path = d->path;
        existing = d->project;
    }
    if (path.empty()) return std::unexpected(failed("the script is not a file"));
    if (!existing.empty()) return std::unexpected(failed("the script already has a project: " + existing));
    if (!script || !script->problem.empty())
        return std::unexpected(failed("not a screenplay yet: " + (script ? script->problem : std::string("not analysed"))));
    const std::string root = NewProjectDir(path);
    std::error_code ec;
    // Only a missing or empty directory is accepted. The removal after a failed save depends on
    // this: it deletes the whole directory, so nothing that was there before may be in it.
    if (std::filesystem::exists(root, ec) &&
        (!std::filesystem::is_directory(root, ec) || !std::filesystem::is_empty(root, ec)))
        return std::unexpected(failed("cannot create the project: " + root + " exists and is not empty"));
    if (auto st = core::makeDirs(root); !st) return std::unexpected(failed(st.error().message()));
    std::shared_ptr<core::Context> ctx;
    {
        std::lock_guard lock(mu_);
        // The request's own context, so cancelling the command stops the work. There is none when
        // the command came as a notification, and the server's context is used then.
        ctx = currentCtx_ ? currentCtx_ : ctx_;
    }
    auto outcome = SaveIntoProject(ctx, opts_.toolsPath, path, root);
    if (!outcome) {
        // Leave nothing half made behind.
        std::filesystem::remove_all(root, ec);
        return std::unexpected(failed(outcome.error().message()));
    }
    {
        std::lock_guard lock(docsMu_);
        for (auto& [uri, other] : docs_)
            if (other->project.empty() && !other->path.empty())
                if (auto found = FindProject(other->path)) other->project = *found;
    }
    reanalyse(root);
    return Value(Map{{"project", Value(root)}});
}

}  // namespace

// Blocks until the editor sends "exit" or the input ends, and returns 0 after an orderly shutdown,
// otherwise 1.
int Serve(const ServerOptions& opts) {
    Server server(opts);
    return server.run();
}

}  // namespace lsp
