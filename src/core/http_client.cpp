/*
 * Runs each outside request on a fresh libcurl easy handle inside perform. perform turns
 * HttpOptions into handle settings, lets the body and header callbacks fill the HttpResponse
 * through a Transfer, then marks the result ok or clears it down to an error text. The public
 * functions only choose the method, and the form post first encodes its fields with
 * percent_encode. Global libcurl setup happens once, before the first handle.
 */
#include "core/http_client.hpp"

#include <algorithm>
#include <memory>
#include <mutex>

#include <curl/curl.h>
#include <fmt/format.h>

#include "core/text.hpp"
#include "core/version.hpp"

namespace fs = std::filesystem;

namespace wagbury::core {

namespace {

// libcurl wants one global initialisation before the first handle; later
// calls from any thread must not repeat it.
void ensure_curl_initialised() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct ListDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// What the callbacks fill in while the exchange runs.
struct Transfer {
    HttpResponse* response;
    std::size_t limit;
    // Set only by on_body, so that its deliberate abort can be told apart from other write errors.
    bool too_large = false;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::size_t n = size * count;
    // The whole chunk is refused even if part of it would fit: with a limit of 10, a body of 8 and
    // a chunk of 4, 12 > 10 ends the transfer.
    if (t->response->body.size() + n > t->limit) {
        t->too_large = true;
        return 0;  // makes libcurl stop with CURLE_WRITE_ERROR
    }
    t->response->body.append(data, n);
    return n;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::size_t n = size * count;
    std::string_view line(data, n);
    // Each answer (one per redirect, plus "100 Continue") starts with its
    // status line; only the last answer's headers are kept.
    if (starts_with(line, "HTTP/")) {
        // After a 301 followed by a 200, only the 200's headers remain.
        t->response->headers.clear();
        return n;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return n;  // blank line ending the block
    // The name is lower-cased and the value trimmed, so "Content-Type: text/html" is stored with
    // the name "content-type".
    t->response->headers.emplace_back(to_lower(trim(line.substr(0, colon))), trim(line.substr(colon + 1)));
    return n;
}

bool is_unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

std::string percent_encode(std::string_view s) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(s.size());
    for (unsigned char c : s) {
        if (is_unreserved(c)) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            // The high and low nibbles index HEX: a space (0x20) becomes "%20" and '/' (0x2F)
            // becomes "%2F".
            out += HEX[c >> 4];
            out += HEX[c & 0x0F];
        }
    }
    return out;
}

enum class Method { Head, Get, Post };

HttpResponse perform(Method method, const std::string& url, std::string_view body, std::string_view content_type,
                     const HttpOptions& options) {
    ensure_curl_initialised();
    HttpResponse response;
    std::unique_ptr<CURL, EasyDeleter> handle(curl_easy_init());
    if (!handle) {
        response.error = "The connection could not be prepared.";
        response.curl_code = CURLE_FAILED_INIT;
        return response;
    }
    CURL* h = handle.get();
    Transfer transfer{&response, options.max_response_bytes};
    // libcurl writes a detailed failure text here. It must stay alive until perform returns.
    char error_buffer[CURL_ERROR_SIZE] = {0};

    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
    // No signals: the server calls this from its worker threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
#if LIBCURL_VERSION_NUM >= 0x075500
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
#else
    curl_easy_setopt(h, CURLOPT_PROTOCOLS, long(CURLPROTO_HTTP | CURLPROTO_HTTPS));
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS, long(CURLPROTO_HTTP | CURLPROTO_HTTPS));
#endif
    curl_easy_setopt(h, CURLOPT_USERAGENT, fmt::format("WagburyCRM/{}", APP_VERSION).c_str());

    // Neither time-out can be 0, and connecting never gets longer than the whole exchange. A
    // timeout of 2000 with a connect_timeout of 10000 gives a connect limit of 2000.
    long total_ms = std::max<long>(1, static_cast<long>(options.timeout.count()));
    long connect_ms = std::clamp<long>(static_cast<long>(options.connect_timeout.count()), 1, total_ms);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, total_ms);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, connect_ms);

    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, options.follow_redirects ? 1L : 0L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, options.max_redirects);

    // Verification stays on (these are libcurl's defaults, stated so that
    // nobody mistakes their absence for an oversight).
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_SSLVERSION, long(CURL_SSLVERSION_TLSv1_2));
    if (!options.extra_ca_file.empty()) {
        // CAINFO replaces libcurl's default file, so the system folder of
        // roots is named as CAPATH to keep it trusted as well.
        curl_easy_setopt(h, CURLOPT_CAINFO, options.extra_ca_file.c_str());
        std::error_code ec;
        if (fs::is_directory("/etc/ssl/certs", ec)) curl_easy_setopt(h, CURLOPT_CAPATH, "/etc/ssl/certs");
    }

    std::unique_ptr<curl_slist, ListDeleter> header_list;
    // curl_slist_append returns the list's head. Releasing first stops reset from freeing the list
    // it is being handed back. When append fails (null), the line is dropped and the list is kept.
    auto add_header = [&](const std::string& line) {
        curl_slist* next = curl_slist_append(header_list.get(), line.c_str());
        if (next) {
            (void)header_list.release();
            header_list.reset(next);
        }
    };
    for (const auto& [name, value] : options.headers) add_header(name + ": " + value);

    switch (method) {
        case Method::Head:
            curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
            break;
        case Method::Get:
            curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
            break;
        case Method::Post:
            curl_easy_setopt(h, CURLOPT_POST, 1L);
            curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
            // The body is copied using the size set just above, so the view need not outlive this
            // call. An empty body passes "" rather than a possibly null pointer.
            curl_easy_setopt(h, CURLOPT_COPYPOSTFIELDS, body.empty() ? "" : body.data());
            add_header("Content-Type: " + std::string(content_type));
            break;
    }
    // header_list stays alive until perform returns, which covers curl_easy_perform.
    if (header_list) curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list.get());

    if (options.basic_auth) {
        curl_easy_setopt(h, CURLOPT_HTTPAUTH, long(CURLAUTH_BASIC));
        curl_easy_setopt(h, CURLOPT_USERNAME, options.basic_auth->first.c_str());
        curl_easy_setopt(h, CURLOPT_PASSWORD, options.basic_auth->second.c_str());
    }

    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);

    CURLcode rc = curl_easy_perform(h);
    response.curl_code = static_cast<int>(rc);

    long status = 0;
    // The status is read even after a failure, but only a successful exchange keeps it.
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    char* effective = nullptr;
    if (curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective)
        response.effective_url = effective;

    if (rc == CURLE_OK) {
        // Any complete answer counts as ok. A 404 gives ok true and status 404, while success() is
        // false.
        response.ok = true;
        response.status = status;
        return response;
    }

    response.status = 0;
    // Partial data from a failed exchange is discarded, so callers never see half an answer.
    response.body.clear();
    response.headers.clear();
    // This is checked first because the abort in on_body shows up as a write error, not as a size
    // problem.
    if (transfer.too_large) {
        response.error = fmt::format("The answer was larger than {} bytes.", options.max_response_bytes);
    } else if (rc == CURLE_OPERATION_TIMEDOUT) {
        response.timed_out = true;
        response.error = fmt::format("No answer within {} ms.", total_ms);
    } else if (error_buffer[0] != '\0') {
        response.error = error_buffer;
    } else {
        response.error = curl_easy_strerror(rc);
    }
    return response;
}

}  // namespace

std::string HttpResponse::header(std::string_view name) const {
    for (const auto& [n, v] : headers)
        if (iequals(n, name)) return v;
    return {};
}

HttpResponse http_head(const std::string& url, const HttpOptions& options) {
    return perform(Method::Head, url, {}, {}, options);
}

HttpResponse http_get(const std::string& url, const HttpOptions& options) {
    return perform(Method::Get, url, {}, {}, options);
}

HttpResponse http_post(const std::string& url, std::string_view body, std::string_view content_type,
                       const HttpOptions& options) {
    return perform(Method::Post, url, body, content_type, options);
}

HttpResponse http_post_form(const std::string& url, const HttpFields& fields, const HttpOptions& options) {
    return perform(Method::Post, url, url_encode_fields(fields), "application/x-www-form-urlencoded", options);
}

// Names and values are both encoded, so the field ("q", "a&b") gives "q=a%26b". No fields give
// empty text.
std::string url_encode_fields(const HttpFields& fields) {
    std::string out;
    for (const auto& [name, value] : fields) {
        if (!out.empty()) out += '&';
        out += percent_encode(name);
        out += '=';
        out += percent_encode(value);
    }
    return out;
}

}  // namespace wagbury::core
