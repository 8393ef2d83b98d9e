#pragma once
// HTTPS for the tests: a certificate made by openssl at test time, and requests through libcurl
// (OpenSSL), a client the service did not make.
#include <curl/curl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace qel::testing {

// A certificate for 127.0.0.1, localhost and the `addresses` given, its key, and a key of no
// certificate, in a folder of their own.
struct test_certificate {
    std::filesystem::path dir;
    std::filesystem::path cert, key, other_key;
    bool made = false;

    explicit test_certificate(const std::vector<std::string>& addresses = {}) {
        static std::atomic<int> counter{0};
        dir = std::filesystem::temp_directory_path() /
              ("qel-tls-" + std::to_string(getpid()) + "-" + std::to_string(++counter));
        std::filesystem::create_directories(dir);
        cert = dir / "cert.pem";
        key = dir / "key.pem";
        other_key = dir / "other-key.pem";
        std::string names = "IP:127.0.0.1,DNS:localhost";
        for (const auto& a : addresses) names += ",IP:" + a;
        const std::string quiet = " >/dev/null 2>&1";
        const std::string curve = " -pkeyopt ec_paramgen_curve:prime256v1";
        made = std::system(("openssl req -x509 -newkey ec" + curve +
                            " -nodes -days 2 -subj /CN=localhost -addext subjectAltName=" + names +
                            " -keyout " + key.string() + " -out " + cert.string() + quiet)
                               .c_str()) == 0 &&
               std::system(
                   ("openssl genpkey -algorithm EC" + curve + " -out " + other_key.string() + quiet)
                       .c_str()) == 0;
    }
    ~test_certificate() {
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
    test_certificate(const test_certificate&) = delete;
    test_certificate& operator=(const test_certificate&) = delete;
};

struct fetched {
    long status = 0;
    std::string body;
    std::string error;  // why the exchange failed, empty when it did not
};

// One request over TLS 1.2 or later that trusts only `ca`; POST when `method` says so.
inline fetched https_request(const std::string& method, const std::string& url,
                             const std::filesystem::path& ca) {
    fetched f;
    CURL* c = curl_easy_init();
    const auto append = +[](char* data, std::size_t size, std::size_t n, void* to) {
        static_cast<std::string*>(to)->append(data, size * n);
        return size * n;
    };
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_CAINFO, ca.c_str());
    curl_easy_setopt(c, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_2);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, 20L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, append);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &f.body);
    if (method == "POST") curl_easy_setopt(c, CURLOPT_POSTFIELDS, "");
    if (const CURLcode rc = curl_easy_perform(c); rc != CURLE_OK) {
        f.error = curl_easy_strerror(rc);
    } else {
        curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &f.status);
    }
    curl_easy_cleanup(c);
    return f;
}

inline fetched https_get(const std::string& url, const std::filesystem::path& ca) {
    return https_request("GET", url, ca);
}

}  // namespace qel::testing
