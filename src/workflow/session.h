// Resumable workflow sessions: a run that pauses at review points
// ("review:" suspensions) and continues when a caller resumes it with
// "review_approved" = true.
//
// A SessionStore holds the sessions that are paused or running. Starting a
// session steps it until it pauses or ends; ResumeSession moves a paused
// session to "running" in one check-and-set under the store's lock (so two
// callers can never resume the same session at once) and steps it again.
// Every step runs on a context derived from the caller's (the daemon's run
// context) with the per-step bound. A session that ends leaves the store.
//
// Threading: the store is thread-safe; a session's state is read through
// Info() under the session's own lock while another thread steps it.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/timeutil.h"
#include "plexa/engine.h"
#include "workflow/agent.h"
#include "workflow/runner.h"

namespace workflow {

using SessionState = std::string;
inline constexpr std::string_view kSessionRunning = "running";
inline constexpr std::string_view kSessionSuspended = "suspended";
inline constexpr std::string_view kSessionCompleted = "completed";
inline constexpr std::string_view kSessionFailed = "failed";
inline constexpr std::string_view kSessionCancelled = "cancelled";

struct SessionInfo {
    std::string id;          // "id"
    std::string workflowId;  // "workflowId"
    SessionState state;      // "state"
    std::string nodeId;      // "nodeId", omitted when empty
    std::string reason;      // "reason", omitted when empty
    core::Time createdAt;    // "createdAt"
    core::Time updatedAt;    // "updatedAt"
};
void WriteSession(core::JsonWriter& w, const SessionInfo& s);

class Session {
public:
    SessionInfo Info() const;
    bool ended() const;

private:
    friend class SessionStore;
    void set(std::string_view state, std::string reason = {});
    void stepUntilPause(const ContextPtr& ctx, const std::string& trigger);
    void flush();
    void cancelNow();

    mutable std::mutex mu_;
    SessionInfo info_;
    std::unique_ptr<plexa::Engine> engine_;
    std::shared_ptr<AnalysisAgent> agent_;
    std::optional<Persister> persister_;
    std::vector<plexa::BlackboardEntry> pending_;
    EventFunc emit_;
    std::function<void()> cancel_;
    bool interactive_ = true;
    int maxSteps_ = 10000;
    std::chrono::milliseconds stepTimeout_{300'000};
};

class SessionStore {
public:
    // Makes a session for `params` with the runner's catalogue, executor settings
    // and journal directory, registers it, and steps it until it pauses or ends.
    core::Result<std::shared_ptr<Session>> StartSession(const ContextPtr& ctx, const Runner& runner,
                                                        const RunParams& params, EventFunc emit,
                                                        bool interactive = true);
    // The session, or null when unknown.
    std::shared_ptr<Session> Get(const std::string& id) const;
    // Errors: "session \"<id>\" not found", "session \"<id>\" is <state>, not suspended".
    core::Result<SessionInfo> ResumeSession(const ContextPtr& ctx, const std::string& id,
                                            const std::vector<plexa::BlackboardWrite>& writes,
                                            const std::string& trigger);
    std::size_t ActiveCount() const;
    // Cancels and removes a session; false when unknown.
    bool Cancel(const std::string& id);

private:
    void removeIfEnded(const std::shared_ptr<Session>& s);
    mutable std::shared_mutex mu_;
    std::map<std::string, std::shared_ptr<Session>, std::less<>> sessions_;
};

std::shared_ptr<SessionStore> NewSessionStore();

}  // namespace workflow
