// A small HTTPS client for the program's outside requests: the text-message
// providers, the hosted-help probe and the update check.
//
// Every call opens and closes its own connection (libcurl easy handle), so
// calls from several threads need no coordination. Certificates and host
// names are always verified against the system trust store (plus, when
// given, a PEM file of further roots); there is no switch to turn that off.
// Network failures never throw: they come back as data in HttpResponse
// (`ok` false and a readable `error`), which the caller shows to the user.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace wagbury::core {

using HttpFields = std::vector<std::pair<std::string, std::string>>;

struct HttpOptions {
    // The whole exchange (connect, TLS, request, answer, redirects).
    std::chrono::milliseconds timeout{30'000};
    // Connecting alone (TCP and TLS handshake); capped at `timeout`.
    std::chrono::milliseconds connect_timeout{10'000};
    bool follow_redirects = true;
    long max_redirects = 5;
    // Extra request headers, sent as given ("Authorization", "Accept", ...).
    HttpFields headers;
    // HTTP basic authentication (user, password), e.g. Twilio's account id
    // and token. Never written to an error text.
    std::optional<std::pair<std::string, std::string>> basic_auth;
    // A PEM file of further trusted root certificates, used in addition to
    // the system store (empty: the system store alone).
    std::filesystem::path extra_ca_file;
    // An answer body longer than this ends the exchange with an error.
    std::size_t max_response_bytes = 16 * 1024 * 1024;
};

struct HttpResponse {
    // True when a complete HTTP answer arrived, whatever its status.
    bool ok = false;
    // The final answer's status code (after redirects); 0 when none arrived.
    long status = 0;
    // The final answer's headers, names in lower case, in order.
    HttpFields headers;
    std::string body;
    // The address that gave the final answer (differs after redirects).
    std::string effective_url;
    // Why there is no answer ("Could not connect to the server", "Timed out
    // within 2000 ms.", a certificate problem, ...); empty when `ok`. It may
    // name the host and port, never credentials or the address's path and query.
    std::string error;
    // libcurl's result code (0 when `ok`), for callers that tell failures apart.
    int curl_code = 0;
    bool timed_out = false;

    // An answer with a 2xx status.
    bool success() const { return ok && status >= 200 && status < 300; }
    // The first value of a header (name in any case), or empty text.
    std::string header(std::string_view name) const;
};

// HEAD: the status and headers only.
HttpResponse http_head(const std::string& url, const HttpOptions& options = {});
// GET.
HttpResponse http_get(const std::string& url, const HttpOptions& options = {});
// POST of a body as given, with its content type ("application/json", ...).
HttpResponse http_post(const std::string& url, std::string_view body, std::string_view content_type,
                       const HttpOptions& options = {});
// POST of form fields, URL-encoded (application/x-www-form-urlencoded).
HttpResponse http_post_form(const std::string& url, const HttpFields& fields, const HttpOptions& options = {});

// "a=1&b=x%20y": the fields percent-encoded as a form body or query string.
std::string url_encode_fields(const HttpFields& fields);

}  // namespace wagbury::core
