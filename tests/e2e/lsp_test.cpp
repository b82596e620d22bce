// `zarno-oru lsp` driven over its standard pipes: by a small client speaking
// the protocol's frames (what the editor may get wrong), and by Neovim's own
// LSP client (what a writer does).
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/test_support.h"

namespace {

using nlohmann::json;
using testsupport::TempDir;
using Millis = std::chrono::milliseconds;
namespace fs = std::filesystem;

// Starts the server program as a child process and checks its answers, first over hand-framed
// messages and then through a headless Neovim. LspProcess owns the child, both pipe ends and a
// reader thread that cuts the output into messages and keeps them in arrival order. A test sends
// something and then blocks in next or answer until a matching message arrives, the output ends or
// the time runs out. Message list and end flag are shared with the reader under one mutex, while
// the exit code belongs to the test's thread. Apart from the checks made before it, initialize has
// to be answered before other requests are meaningful.
extern char** environ;

// The server as a child on two pipes, its messages read by a thread.
class LspProcess {
public:
    // Each pair in env is set in the child only, after the fork, so the test process and servers
    // started later keep their own environment. A child that cannot be executed exits with 127,
    // which a test sees as missing answers and as the code from wait.
    explicit LspProcess(const std::vector<std::string>& args, const std::string& stderrPath,
                        const std::map<std::string, std::string>& env = {}) {
        int in[2], out[2];
        // Close-on-exec keeps the original descriptors out of the server; the copies dup2 makes on
        // 0 and 1 do not carry the flag and survive. If the server inherited the write end of its
        // own input, closeInput could never bring it to end of file.
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            // Truncates, so a second server started with the same path leaves only its own output
            // there.
            const int err = ::open(stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(err, 2);
            for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
            std::vector<std::string> argv{testsupport::programPath(), "lsp"};
            argv.insert(argv.end(), args.begin(), args.end());
            std::vector<char*> p;
            // The pointers lead into the strings of argv, so argv must not change from here until
            // execv. The null pointer pushed afterwards ends the list, as execv requires.
            for (auto& a : argv) p.push_back(a.data());
            p.push_back(nullptr);
            ::execv(p[0], p.data());
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        // The child's ends are closed by now in this process. Otherwise the parent itself would
        // hold a writer on the output pipe, and the reader would wait forever after the server's
        // exit.
        in_ = in[1];
        out_ = out[0];
        // Comes last because the thread uses out_ at once. The members declared after reader_ are
        // already constructed, since the constructor's body runs after all of them.
        reader_ = std::thread([this] { read(); });
    }
    // The order matters. A child already reaped is not signalled, as its pid may belong to another
    // process by then. Killing the child ends its output, which lets the join return, and out_ is
    // closed only after the join so that the reader never reads from a reused descriptor.
    ~LspProcess() {
        closeInput();
        if (!code_) {
            ::kill(pid_, SIGKILL);
            (void)wait(Millis(5000));
        }
        reader_.join();
        ::close(out_);
    }

    void sendRaw(const std::string& bytes) {
        // A pipe may take fewer bytes than offered, so the loop continues from the first unsent
        // one. A failed write, such as one after closeInput, is dropped without a report and shows
        // up later as an answer that does not come.
        std::size_t at = 0;
        while (at < bytes.size()) {
            const ssize_t n = ::write(in_, bytes.data() + at, bytes.size() - at);
            if (n <= 0) return;
            at += std::size_t(n);
        }
    }
    void send(const json& message) {
        // The header counts bytes, not characters: {"a":"É"} is 9 characters but 10 bytes in
        // UTF-8, and size() gives 10. dump throws on strings that are not valid UTF-8, so such a
        // message has to go through sendRaw.
        const std::string body = message.dump();
        sendRaw("Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    }
    // Returns without waiting, and answer(id) collects the reply. An id should be used once per
    // process, because answer searches from the first message and would find the older reply
    // again.
    void request(int id, const std::string& method, json params = json::object()) {
        send({{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}});
    }
    void notify(const std::string& method, json params = json::object()) {
        send({{"jsonrpc", "2.0"}, {"method", method}, {"params", std::move(params)}});
    }
    // The -1 makes a second call harmless. The destructor calls this again after a test has done
    // so, and closing the old number twice could hit a descriptor opened in between.
    void closeInput() {
        if (in_ >= 0) ::close(in_);
        in_ = -1;
    }

    // The first message at or after index `from` (in arrival order) for which `match` holds.
    std::optional<json> next(const std::function<bool(const json&)>& match, std::size_t from = 0,
                             Millis timeout = Millis(20000)) {
        // The lock is held while match runs, so match must not call next, answer or messages on
        // the same object: the mutex is not recursive.
        std::unique_lock lock(mu_);
        // Fixed once, so that wake-ups for messages that do not match do not lengthen the total
        // wait.
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        // The index survives each wait, so a message is tested only once. This works because
        // messages are appended and never removed.
        for (std::size_t i = from;;) {
            for (; i < messages_.size(); ++i)
                if (match(messages_[i])) return messages_[i];
            // Looked at only after the scan, so messages that came before the end of output are
            // still found. Once the output has ended there is nothing left to wait for, and the
            // caller gets an empty result at once.
            if (ended_ || cv_.wait_until(lock, deadline) == std::cv_status::timeout) return std::nullopt;
        }
    }
    std::optional<json> answer(int id) {
        // A request sent by the server also carries an id, which may equal one of the test's own,
        // but it has a method as well and is passed over. Error replies do match, and telling them
        // from results is left to the caller.
        return next([id](const json& m) { return m.contains("id") && m["id"] == id && !m.contains("method"); });
    }
    // Every message so far, in arrival order.
    std::vector<json> messages() {
        // The result is a copy, so a test can walk through it while the reader goes on appending.
        // Its size at some moment also serves as the `from` of a later next, which leaves out
        // everything received until then.
        std::lock_guard lock(mu_);
        return messages_;
    }
    std::optional<int> wait(Millis timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        // Polls every 10 ms instead of blocking, so a hanging server costs no more than the
        // timeout and yields an empty result. The code is kept once known, because a child can be
        // reaped only once. Death by a signal is reported the way a shell does it: SIGKILL, number
        // 9, gives 137.
        while (!code_ && std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_)
                code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            else
                std::this_thread::sleep_for(Millis(10));
        }
        return code_;
    }

private:
    void read() {
        // Carries bytes over between reads, since one read may deliver half a frame or several at
        // once.
        std::string buf;
        char chunk[65536];
        for (;;) {
            const ssize_t n = ::read(out_, chunk, sizeof chunk);
            if (n <= 0) break;
            buf.append(chunk, std::size_t(n));
            // Takes out every complete frame before reading again. Without this loop, the second
            // of two messages that arrived together would lie in the buffer until more output
            // came.
            for (;;) {
                const auto end = buf.find("\r\n\r\n");
                if (end == std::string::npos) break;
                // The number is read after the first colon, so the length must be the first
                // header; stoul skips the blank and stops at the carriage return. With
                // "Content-Length: 12" the blank line is found at 18, and the frame is complete
                // once the buffer holds 18 + 4 + 12 = 34 bytes.
                const auto length = std::stoul(buf.substr(buf.find(':') + 1, end));
                if (buf.size() < end + 4 + length) break;
                json m = json::parse(buf.substr(end + 4, length));
                buf.erase(0, end + 4 + length);
                // Taken only after parsing, so a large message does not hold up a test that is
                // looking through the list.
                std::lock_guard lock(mu_);
                messages_.push_back(std::move(m));
                cv_.notify_all();
            }
        }
        // The flag is set under the mutex so that a waiter cannot find it false, miss the
        // notification and then sleep until its deadline.
        std::lock_guard lock(mu_);
        ended_ = true;
        cv_.notify_all();
    }

    pid_t pid_ = -1;
    int in_ = -1, out_ = -1;
    std::thread reader_;
    std::mutex mu_;
    std::condition_variable cv_;
    // Guarded by mu_, filled only by the reader and never shortened, so an index stays valid for
    // the life of the object.
    std::vector<json> messages_;
    bool ended_ = false;
    // Empty until wait has reaped the child, which is also how the destructor knows whether it
    // still has to kill. The reader does not touch it, so it needs no lock.
    std::optional<int> code_;
};

std::string fileUri(const std::string& path) { return "file://" + path; }

// A JSON string of `s` with its bytes as they are (nlohmann refuses bytes
// that are not UTF-8; an editor may send them anyway).
std::string rawJsonString(const std::string& s) {
    std::string out = "\"";
    for (const char ch : s) {
        // Where char is signed, a byte such as 0xff would compare as -1, fall below 0x20 and be
        // escaped instead of being passed on as it is.
        const auto c = static_cast<unsigned char>(ch);
        if (ch == '"' || ch == '\\') out += std::string("\\") + ch;
        else if (c < 0x20) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
        } else out.push_back(ch);
    }
    return out + "\"";
}

// Waits until the file at `path` holds `needle`.
bool waitForText(const std::string& path, const std::string& needle, Millis timeout) {
    // The file is opened and read from the start on each round, 20 ms apart, so it may still be
    // missing or growing: a missing file reads as empty text and is tried again.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        std::ifstream f(path);
        const std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        if (text.find(needle) != std::string::npos) return true;
        std::this_thread::sleep_for(Millis(20));
    }
    return false;
}

// Two scenes and one speaking character, enough for the server to report findings on it.
const std::string kScript =
    "Title: The Lamp\n"
    "\n"
    "INT. LIGHTHOUSE - NIGHT\n"
    "\n"
    "Rain.\n"
    "\n"
    "MAREN\n"
    "Light the lamp.\n"
    "\n"
    "EXT. HARBOUR - DAWN\n"
    "\n"
    "Gulls.\n";

// Every way an editor (or something else on the pipe) can get it wrong: the
// server answers what has an id with the protocol's error, ignores the rest,
// and stays up; a binary "script" is never written into the project.
TEST(LspServer, SurvivesBrokenInputAndAnswersWithTheProtocolsErrors) {
    TempDir tmp;
    const std::string project = tmp / "project";
    const std::string script = tmp / "lamp.fountain";
    testsupport::writeFile(script, kScript);
    auto parsed = testsupport::run({testsupport::toolsProgramPath(), "parser", "parse", script, project});
    ASSERT_EQ(parsed.exitCode, 0) << parsed.err;
    // Kept to be compared at the very end, after all the broken input and the save of a binary
    // file.
    const std::string story = testsupport::readFile(project + "/story/story.json");

    LspProcess lsp({}, tmp / "stderr.log");
    // Before initialize: requests are refused, notifications dropped.
    lsp.request(1, "textDocument/documentSymbol", {{"textDocument", {{"uri", fileUri(script)}}}});
    auto early = lsp.answer(1);
    ASSERT_TRUE(early);
    // The protocol's code for a server that is not yet initialized.
    EXPECT_EQ((*early)["error"]["code"], -32002);
    lsp.request(2, "initialize", {{"capabilities", json::object()}});
    auto init = lsp.answer(2);
    ASSERT_TRUE(init);
    EXPECT_EQ((*init)["result"]["capabilities"]["positionEncoding"], "utf-16");
    // 2 is incremental sync: the editor sends changed ranges instead of the whole text.
    EXPECT_EQ((*init)["result"]["capabilities"]["textDocumentSync"]["change"], 2);
    lsp.notify("initialized");

    // The length is given because the literal holds zero bytes, at the first of which a plain
    // conversion would stop. It is split after \x7f because the E that follows would otherwise be
    // read as another hex digit.
    const std::string binary = std::string("\x7f" "ELF\x02\x01\x01\x00\x00\x00", 10) + "\xff\xfe garbage";
    // errorCode and errorId are set together, and both empty means that no error may come back. A
    // null id is expected where the body yielded no request whose id could be repeated.
    struct Case {
        const char* name;
        std::function<void()> send;
        std::optional<int> errorCode;  // the answer to the broken part, when it has one
        std::optional<json> errorId;
    } cases[] = {
        {"a length that is no number", [&] { lsp.sendRaw("Content-Length: twelve\r\n\r\n{}"); }, {}, {}},
        {"a message without its header", [&] { lsp.sendRaw("{\"jsonrpc\":\"2.0\",\"id\":77,\"method\":\"shutdown\"}\r\n\r\n"); }, {}, {}},
        {"a body that is no JSON", [&] { lsp.sendRaw("Content-Length: 9\r\n\r\n{not json"); }, -32700, json(nullptr)},
        {"a body that is no object", [&] { lsp.sendRaw("Content-Length: 7\r\n\r\n[1,2,3]"); }, -32600, json(nullptr)},
        {"an unknown request", [&] { lsp.request(10, "zarno/nothing"); }, -32601, json(10)},
        {"an unknown notification", [&] { lsp.notify("zarno/nothing"); }, {}, {}},
        {"params of the wrong type", [&] { lsp.request(11, "textDocument/hover", {{"textDocument", 3}}); }, -32602, json(11)},
        {"a position of the wrong shape",
         [&] { lsp.request(12, "textDocument/hover", {{"textDocument", {{"uri", fileUri(script)}}}, {"position", {{"line", "x"}}}}); },
         -32602, json(12)},
        {"a change to a document never opened",
         [&] { lsp.notify("textDocument/didChange", {{"textDocument", {{"uri", fileUri(tmp / "nowhere.fountain")}, {"version", 2}}},
                                                     {"contentChanges", {{{"text", "x"}}}}}); },
         {}, {}},
        {"a save of a document never opened",
         [&] { lsp.notify("textDocument/didSave", {{"textDocument", {{"uri", fileUri(script)}}}}); }, {}, {}},
        {"a cancel of nothing", [&] { lsp.notify("$/cancelRequest", {{"id", 999}}); }, {}, {}},
        {"a second initialize", [&] { lsp.request(13, "initialize", {{"capabilities", json::object()}}); }, -32600, json(13)},
    };
    // Probe ids run from 101 to 112, clear of the ids used by the cases and by the requests
    // further down.
    int probe = 100;
    for (const auto& c : cases) {
        // Marks where this case's messages begin, so errors of earlier cases are not counted
        // again.
        const std::size_t before = lsp.messages().size();
        c.send();
        // A request behind it shows the server is up and what came before it.
        lsp.request(++probe, "textDocument/documentSymbol", {{"textDocument", {{"uri", fileUri(tmp / "nowhere.fountain")}}}});
        auto answered = lsp.answer(probe);
        ASSERT_TRUE(answered) << c.name;
        // The probe asks about a document that was never opened, so its outline is an empty list.
        // It also shows that the shutdown sent without a header was not obeyed, since requests
        // after a shutdown are refused with an error.
        EXPECT_EQ((*answered)["result"], json::array()) << c.name;
        std::vector<json> errors;
        const auto all = lsp.messages();
        // Collects the errors that arrived between the mark and the probe's own answer. This
        // relies on the server answering in order, so that whatever the case provoked is already
        // there.
        for (std::size_t i = before; i < all.size() && all[i] != *answered; ++i)
            if (all[i].contains("error")) errors.push_back(all[i]);
        if (c.errorCode) {
            ASSERT_EQ(errors.size(), 1u) << c.name;
            EXPECT_EQ(errors[0]["error"]["code"], *c.errorCode) << c.name;
            EXPECT_EQ(errors[0]["id"], *c.errorId) << c.name;
        } else {
            EXPECT_TRUE(errors.empty()) << c.name << ": " << json(errors).dump();
        }
    }

    // A binary file opened and saved: one diagnostic says what it is, and the
    // project's story stays as it was.
    testsupport::writeFile(tmp / "project/blob.fountain", binary);
    const std::string blob = fileUri(tmp / "project/blob.fountain");
    // Put together by hand because the text holds bytes that the JSON library refuses to write.
    // The length below is taken from the finished string and so counts those bytes as they are.
    const std::string open = R"({"jsonrpc":"2.0","method":"textDocument/didOpen","params":{"textDocument":{"uri":")" + blob +
                             R"(","languageId":"fountain","version":1,"text":)" + rawJsonString(binary) + "}}}";
    lsp.sendRaw("Content-Length: " + std::to_string(open.size()) + "\r\n\r\n" + open);
    auto diags = lsp.next([&](const json& m) { return m.value("method", "") == "textDocument/publishDiagnostics" && m["params"]["uri"] == blob; });
    ASSERT_TRUE(diags);
    ASSERT_EQ((*diags)["params"]["diagnostics"].size(), 1u);
    EXPECT_NE((*diags)["params"]["diagnostics"][0]["message"].get<std::string>().find("not a screenplay"), std::string::npos);
    lsp.notify("textDocument/didSave", {{"textDocument", {{"uri", blob}}}});
    // A save is a notification and gets no answer, so the line in the server's log is the sign
    // that it was handled. Checking the story before that would prove nothing.
    EXPECT_TRUE(waitForText(tmp / "stderr.log", "not parsed into", Millis(10000)));
    lsp.request(200, "textDocument/hover", {{"textDocument", {{"uri", blob}}}, {"position", {{"line", 0}, {"character", 0}}}});
    auto hover = lsp.answer(200);
    ASSERT_TRUE(hover);
    EXPECT_TRUE((*hover)["result"].is_null());

    // Shutdown, then nothing but exit; exit after shutdown ends with 0.
    lsp.request(300, "shutdown");
    ASSERT_TRUE(lsp.answer(300));
    lsp.request(301, "textDocument/documentSymbol", {{"textDocument", {{"uri", blob}}}});
    auto late = lsp.answer(301);
    ASSERT_TRUE(late);
    // The invalid-request code, which the protocol prescribes for requests that follow a shutdown.
    EXPECT_EQ((*late)["error"]["code"], -32600);
    lsp.notify("exit");
    EXPECT_EQ(lsp.wait(Millis(10000)), 0);
    EXPECT_EQ(testsupport::readFile(project + "/story/story.json"), story);
    EXPECT_FALSE(fs::exists(project + "/.zarno/signals.jsonl"));
}

// A script with no project: findings still come (in memory, nothing
// written), and a code action makes the project beside the script, after
// which the findings are the log's and the lifecycle actions are offered.
TEST(LspServer, OffersAProjectForAScriptWithoutOne) {
    TempDir tmp;
    const std::string script = tmp / "lamp.fountain";
    testsupport::writeFile(script, kScript);
    LspProcess lsp({}, tmp / "stderr.log", {{"ZARNO_TOOLS_PATH", testsupport::toolsProgramPath()}});
    lsp.request(1, "initialize", {{"capabilities", json::object()}});
    ASSERT_TRUE(lsp.answer(1));
    lsp.notify("initialized");
    const std::string uri = fileUri(script);
    lsp.notify("textDocument/didOpen", {{"textDocument", {{"uri", uri}, {"languageId", "fountain"}, {"version", 1}, {"text", kScript}}}});
    auto isDiagnostics = [&](const json& m) { return m.value("method", "") == "textDocument/publishDiagnostics"; };
    auto first = lsp.next(isDiagnostics);
    // Taken after the first diagnostics have arrived, so the wait for the logged findings starts
    // behind them.
    std::size_t mark = lsp.messages().size();
    ASSERT_TRUE(first);
    const json diags = (*first)["params"]["diagnostics"];
    ASSERT_FALSE(diags.empty());
    // The prefix marks a finding that exists only in memory; findings from a project's log carry a
    // ULID instead, which is checked further down.
    for (const auto& d : diags) EXPECT_TRUE(d["data"]["signalId"].get<std::string>().starts_with("f-")) << d.dump();
    EXPECT_FALSE(fs::exists(tmp / "lamp")) << "nothing is written before asked";

    const json range = diags[0]["range"];
    lsp.request(2, "textDocument/codeAction", {{"textDocument", {{"uri", uri}}}, {"range", range}, {"context", {{"diagnostics", diags}}}});
    auto offered = lsp.answer(2);
    ASSERT_TRUE(offered);
    ASSERT_EQ((*offered)["result"].size(), 1u) << offered->dump();
    // The action's command object is passed on unchanged as the params of the execute request,
    // since both have the same command and arguments fields.
    const json create = (*offered)["result"][0]["command"];
    EXPECT_EQ(create["command"], "zarno.createProject");
    lsp.request(3, "workspace/executeCommand", create);
    auto created = lsp.answer(3);
    ASSERT_TRUE(created);
    // The project directory takes the script's name without its extension: lamp.fountain gives
    // lamp beside it.
    EXPECT_EQ((*created)["result"]["project"], tmp / "lamp") << created->dump();
    EXPECT_TRUE(fs::exists(tmp / "lamp/story/story.json"));
    EXPECT_NE(testsupport::readFile(tmp / "lamp/story/source.json").find(script), std::string::npos);

    // The findings now come from the project's log.
    auto logged = lsp.next(
        [&](const json& m) {
            // Empty lists and lists with even one in-memory id are passed over, so the wait ends
            // only when every finding shown comes from the log. An empty list has to be excluded
            // by hand, because the loop below would accept it.
            if (!isDiagnostics(m) || m["params"]["diagnostics"].empty()) return false;
            for (const auto& d : m["params"]["diagnostics"])
                if (!testsupport::isUlid(d["data"]["signalId"])) return false;
            return true;
        },
        mark);
    ASSERT_TRUE(logged);
    EXPECT_EQ((*logged)["params"]["diagnostics"].size(), diags.size());
    lsp.request(4, "textDocument/codeAction",
                {{"textDocument", {{"uri", uri}}}, {"range", range}, {"context", {{"diagnostics", {(*logged)["params"]["diagnostics"][0]}}}}});
    auto actions = lsp.answer(4);
    ASSERT_TRUE(actions);
    std::vector<std::string> kinds;
    // The order of the actions is compared too, as it is the order in which an editor lists them.
    for (const auto& a : (*actions)["result"]) kinds.push_back(a["command"]["arguments"][0]["action"]);
    EXPECT_EQ(kinds, (std::vector<std::string>{"ack", "defer", "ignore", "resolve"}));
}

// A cancelled request that is still waiting is answered as cancelled; the one
// being worked on is answered as usual.
TEST(LspServer, CancelsARequestStillWaiting) {
    TempDir tmp;
    std::string big = "Title: Long\n\n";
    // The size is what makes the test work: analysing 1500 scenes has to take longer than sending
    // the next two messages, or the hover would be answered before its cancel arrives.
    for (int i = 0; i < 1500; ++i)
        big += "INT. ROOM " + std::to_string(i) + " - DAY\n\nShe waits by the door.\n\nMAREN\nNot yet.\n\n";
    LspProcess lsp({}, tmp / "stderr.log");
    lsp.request(1, "initialize", {{"capabilities", json::object()}});
    ASSERT_TRUE(lsp.answer(1));
    lsp.notify("initialized");
    // The file is never written to disk; the server knows the text only from the didOpen below.
    const std::string uri = fileUri(tmp / "long.fountain");
    lsp.notify("textDocument/didOpen", {{"textDocument", {{"uri", uri}, {"languageId", "fountain"}, {"version", 1}, {"text", big}}}});
    // The outline waits for the analysis of the whole script; the hover behind it is cancelled meanwhile.
    lsp.request(2, "textDocument/documentSymbol", {{"textDocument", {{"uri", uri}}}});
    lsp.request(3, "textDocument/hover", {{"textDocument", {{"uri", uri}}}, {"position", {{"line", 2}, {"character", 0}}}});
    lsp.notify("$/cancelRequest", {{"id", 3}});
    auto outline = lsp.answer(2);
    // Found whichever of the two replies came first, since answer searches from the beginning of
    // the list.
    auto hover = lsp.answer(3);
    ASSERT_TRUE(outline && hover);
    EXPECT_EQ((*outline)["result"].size(), 1500u);
    // The protocol's code for a cancelled request.
    EXPECT_EQ((*hover)["error"]["code"], -32800) << hover->dump();
}

// The end of input without shutdown, and exit without shutdown, both end the server with 1.
TEST(LspServer, EndsWithOneWithoutShutdown) {
    TempDir tmp;
    // A new server for each way of ending, as neither can be tried on a process that has already
    // gone.
    for (bool viaExit : {false, true}) {
        LspProcess lsp({}, tmp / "stderr.log");
        lsp.request(1, "initialize", {{"capabilities", json::object()}});
        ASSERT_TRUE(lsp.answer(1));
        if (viaExit) lsp.notify("exit");
        else lsp.closeInput();
        EXPECT_EQ(lsp.wait(Millis(10000)), 1) << (viaExit ? "exit" : "end of input");
    }
}

}  // namespace

namespace {

// Lines (zero-based): 2, 12 and 16 are headings; 2 holds an "É" (one UTF-16
// unit, two bytes).
const std::string kLowTide =
    "Title: Low Tide\n"
    "\n"
    "INT. CAFÉ - NIGHT\n"
    "\n"
    "Rain on the glass. Maren waits by the window.\n"
    "\n"
    "MAREN\n"
    "He is late.\n"
    "\n"
    "TOM\n"
    "I'm here.\n"
    "\n"
    "EXT. HARBOUR - DAWN\n"
    "\n"
    "Gulls.\n"
    "\n"
    "INT. CAFÉ - DAY\n"
    "\n"
    "MAREN\n"
    "Coffee.\n";

// Reads one JSON value per line and skips blank ones. A missing file gives an empty list, while a
// malformed line throws and fails the test.
std::vector<json> logRecords(const std::string& path) {
    std::vector<json> out;
    std::ifstream f(path);
    for (std::string line; std::getline(f, line);)
        if (!line.empty()) out.push_back(json::parse(line));
    return out;
}

// A writer in Neovim: opens a script of a project, sees its findings on the
// headings, acknowledges one, renames a heading and saves.
TEST(LspEditor, NeovimShowsFindingsAndActsOnThem) {
    if (testsupport::run({"/bin/sh", "-c", "command -v nvim"}).exitCode != 0) GTEST_SKIP() << "nvim is not installed";
    TempDir tmp;
    const std::string root = tmp / "low-tide";
    const std::string script = root + "/low-tide.fountain";
    testsupport::writeFile(script, kLowTide);
    ASSERT_EQ(testsupport::run({testsupport::toolsProgramPath(), "parser", "parse", script, root}).exitCode, 0);
    ASSERT_EQ(testsupport::run({testsupport::programPath(), "analyze", "--project", root}).exitCode, 0);
    const std::string signalsLog = root + "/.zarno/signals.jsonl";
    // Reads the story from disk on every call, so the call after the save sees the new heading.
    // Scenes are keyed by heading, which works because the three headings differ; of two equal
    // ones the later would win.
    auto sceneIds = [&] {
        std::map<std::string, std::string> bySlugline;
        const json story = json::parse(testsupport::readFile(root + "/story/story.json"));
        for (const auto& sc : story["story"]["scenes"]) bySlugline[sc["slugline"]] = sc["id"];
        return bySlugline;
    };
    const std::string renamedId = sceneIds().at("INT. CAFÉ - NIGHT");
    // Right after the first analysis each record is a detection, so the number of records is also
    // the number of findings the editor has to show.
    const std::size_t detected = logRecords(signalsLog).size();
    ASSERT_GT(detected, 0u);

    const std::string out = tmp / "record.json";
    // Neovim runs without user configuration, shada or swap file, and its home and XDG directories
    // lie in the temporary one, so the user's own setup neither affects the result nor is changed.
    // The Lua script takes its inputs from the environment and writes what it saw to LSP_OUT.
    auto r = testsupport::run(
        {"nvim", "--headless", "-u", "NONE", "-i", "NONE", "-n", "-c",
         "luafile " + testsupport::sourcePath("tests/e2e/lsp_editor.lua")},
        tmp.path(),
        {{"ZARNO_ORU", testsupport::programPath()},
         {"ZARNO_TOOLS_PATH", testsupport::toolsProgramPath()},
         {"LSP_SCRIPT", script},
         {"LSP_OUT", out},
         {"LSP_HEADING_LINE", "2"},
         {"LSP_CUE_LINE", "16"},
         {"LSP_NEW_HEADING", "INT. CAFÉ - LATE NIGHT"},
         {"HOME", tmp.path()},
         {"XDG_CONFIG_HOME", tmp / "config"},
         {"XDG_DATA_HOME", tmp / "data"},
         {"XDG_STATE_HOME", tmp / "state"},
         {"XDG_CACHE_HOME", tmp / "cache"}});
    // Checked before parsing, so a Neovim that failed early shows its output instead of a JSON
    // error. The exit code comes after parsing because its message quotes the errors in the
    // record.
    ASSERT_TRUE(fs::exists(out)) << r.out << r.err;
    const json rec = json::parse(testsupport::readFile(out));
    ASSERT_EQ(r.exitCode, 0) << rec["errors"].dump() << r.err;
    EXPECT_EQ(rec["encoding"], "utf-16");

    // Opened: one diagnostic per logged finding, each on its scene's heading
    // or its character's first cue, with its id.
    const json& opened = rec["opened"]["diagnostics"];
    ASSERT_EQ(opened.size(), detected);
    const std::map<int, int> headingEnds{{2, 17}, {12, 19}, {16, 15}, {6, 5}, {9, 3}};  // UTF-16 columns
    for (const auto& d : opened) {
        const int line = d["range"]["start"]["line"];
        ASSERT_TRUE(headingEnds.contains(line)) << d.dump();
        EXPECT_EQ(d["range"]["start"]["character"], 0);
        EXPECT_EQ(d["range"]["end"]["character"], headingEnds.at(line)) << d.dump();
        EXPECT_EQ(d["source"], "zarno");
        EXPECT_TRUE(testsupport::isUlid(d["data"]["signalId"])) << d.dump();
        EXPECT_GE(d["severity"].get<int>(), 1);
        EXPECT_LE(d["severity"].get<int>(), 3);
    }

    // The outline, a hover and a completion.
    std::vector<std::string> names;
    for (const auto& s : rec["symbols"]) names.push_back(s["name"]);
    EXPECT_EQ(names, (std::vector<std::string>{"INT. CAFÉ - NIGHT", "EXT. HARBOUR - DAWN", "INT. CAFÉ - DAY"}));
    EXPECT_NE(rec["hoverHeading"]["contents"]["value"].get<std::string>().find("**Scene 1: INT. CAFÉ - NIGHT**"),
              std::string::npos);
    ASSERT_FALSE(rec["completion"]["items"].empty());
    EXPECT_EQ(rec["completion"]["items"][0]["label"], "MAREN");

    // Acknowledged: the log says so, and the diagnostic changed at once.
    const json& acked = rec["acknowledged"];
    std::vector<std::string> events;
    for (const auto& r : logRecords(signalsLog))
        if (r["signalId"] == acked["data"]["signalId"]) events.push_back(r["eventType"]);
    // The full list is compared, so an acknowledgement written twice would fail as well.
    EXPECT_EQ(events, (std::vector<std::string>{"detected", "acknowledged"}));
    EXPECT_EQ(rec["ackResult"]["eventType"], "acknowledged");
    // Looks a finding up by its state hash and not by its signal id, because after the rename the
    // same finding may be shown under a new id.
    auto find = [](const json& diags, const json& hash) -> std::optional<json> {
        for (const auto& d : diags)
            if (d["data"]["stateHash"] == hash) return d;
        return std::nullopt;
    };
    auto after = find(rec["afterAck"]["diagnostics"], acked["data"]["stateHash"]);
    ASSERT_TRUE(after);
    // 4 is a hint, the weakest severity of the protocol; the findings checked on opening lay
    // between 1 and 3.
    EXPECT_EQ((*after)["severity"], 4);
    EXPECT_EQ((*after)["data"]["state"], "acknowledged");
    EXPECT_EQ((*after)["message"], acked["message"].get<std::string>() + " (acknowledged)");

    // Renamed (unsaved): the scene's findings follow the new heading, the
    // acknowledged one stays acknowledged, nothing is written.
    int renamed = 0;
    for (const auto& d : rec["afterRename"]["diagnostics"]) {
        if (d["range"]["start"]["line"] != 2) continue;
        ++renamed;
        // "INT. CAFÉ - LATE NIGHT" is 22 UTF-16 units long, so the range has grown with the edited
        // text.
        EXPECT_EQ(d["range"]["end"]["character"], 22) << d.dump();
        EXPECT_NE(d["message"].get<std::string>().find("'INT. CAFÉ - LATE NIGHT'"), std::string::npos) << d.dump();
        // About the same scene (its id carried over), though a new finding of
        // unsaved text: not in the log, known by its own id.
        EXPECT_EQ(d["data"]["targets"], json::array({renamedId})) << d.dump();
        EXPECT_TRUE(d["data"]["signalId"].get<std::string>().starts_with("f-")) << d.dump();
    }
    // Without this, the loop would pass unnoticed if no finding were left on the heading.
    EXPECT_GT(renamed, 0);
    auto stillAcked = find(rec["afterRename"]["diagnostics"], acked["data"]["stateHash"]);
    ASSERT_TRUE(stillAcked);
    EXPECT_EQ((*stillAcked)["data"]["state"], "acknowledged");
    EXPECT_EQ(rec["symbolsAfterRename"][0]["name"], "INT. CAFÉ - LATE NIGHT");

    // Saved: parsed into the project and analysed, with progress; every
    // finding shown is now in the log.
    EXPECT_EQ(sceneIds()["INT. CAFÉ - LATE NIGHT"], renamedId);
    std::vector<std::string> kinds;
    for (const auto& p : rec["progress"]) kinds.push_back(p["value"]["kind"]);
    // Needed before front and back, which must not be called on an empty list; two entries also
    // keep begin and end from being the same one.
    ASSERT_GE(kinds.size(), 2u);
    EXPECT_EQ(kinds.front(), "begin");
    EXPECT_EQ(kinds.back(), "end");
    EXPECT_EQ(rec["afterSave"]["diagnostics"].size(), rec["afterRename"]["diagnostics"].size());
    for (const auto& d : rec["afterSave"]["diagnostics"])
        EXPECT_TRUE(testsupport::isUlid(d["data"]["signalId"])) << d.dump();
}

}  // namespace
