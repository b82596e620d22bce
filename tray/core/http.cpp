/*
 * Performs blocking GET requests through one libcurl easy handle that lives as long as its client.
 * Get holds the mutex for the whole transfer, resets the handle and sets its options afresh.
 * Transport success and HTTP status stay separate, so a 503 answer still has transportOk true.
 */
#include "tray/core/http.h"

#include <curl/curl.h>

#include <mutex>

namespace tray {
namespace {

// libcurl may deliver a body in several pieces, so each is appended. Returning less than the full
// byte count would abort the transfer.
std::size_t appendBody(char* data, std::size_t size, std::size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

class CurlClient final : public HttpClient {
public:
    explicit CurlClient(std::chrono::milliseconds timeout) : timeout_(timeout) {
        static std::once_flag once;
        std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
        handle_ = curl_easy_init();
    }
    ~CurlClient() override {
        if (handle_) curl_easy_cleanup(handle_);
    }
    CurlClient(const CurlClient&) = delete;
    CurlClient& operator=(const CurlClient&) = delete;

    HttpResponse Get(const std::string& url) override {
        HttpResponse r;
        std::lock_guard lock(mu_);
        if (!handle_) {
            r.error = "http client could not be created";
            return r;
        }
        CURL* h = handle_;
        // Drops the last request's options, including the pointer to its body, but keeps live
        // connections for reuse.
        curl_easy_reset(h);
        curl_easy_setopt(h, CURLOPT_URL, url.c_str());
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
        curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_.count()));
        // Keeps libcurl from using signals for time-outs, which is unsafe with several threads.
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
        // The daemon lives on this machine: a proxy from the environment must not
        // see (or break) these requests.
        curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
#if LIBCURL_VERSION_NUM >= 0x075500
        curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http");
#else
        curl_easy_setopt(h, CURLOPT_PROTOCOLS, CURLPROTO_HTTP);
#endif
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, appendBody);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &r.body);
        CURLcode rc = curl_easy_perform(h);
        if (rc != CURLE_OK) {
            r.error = curl_easy_strerror(rc);
            // A transfer can fail midway; callers never see the partial body.
            r.body.clear();
            return r;
        }
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &r.status);
        r.transportOk = true;
        return r;
    }

private:
    std::chrono::milliseconds timeout_;
    std::mutex mu_;
    CURL* handle_ = nullptr;
};

}  // namespace

std::shared_ptr<HttpClient> MakeCurlClient(std::chrono::milliseconds timeout) {
    return std::make_shared<CurlClient>(timeout);
}

}  // namespace tray
