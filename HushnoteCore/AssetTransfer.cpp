/*
 * Downloads assets with libcurl, only over HTTPS or over HTTP to a loopback host. The data can go
 * into a new file, onto the end of a partial file, or into memory. Every transfer goes through
 * perform. It vets the URL, sets up one easy handle, and sends the header, body and progress
 * callbacks into a TransferSink on the caller's stack. The callbacks only record what happened in
 * the sink's flags. After curl returns, perform turns those flags into specific AssetTransferError
 * throws. AssetURL parses, resolves and vets URLs with libcurl's URL API. Temporary downloads go
 * in a per-user directory under the session's temporary directory: privateTemporaryDirectory
 * creates and checks it, and removeLeftoverTransfers cleans it.
 */
#include "HushnoteCore/AssetTransfer.h"

#include "HushnoteCore/AssetTransferError.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <system_error>

namespace hushnote {

namespace {

// These deleters let unique_ptr free URL handles and easy handles on every exit path, including
// the throws inside perform.
struct CurlURLDeleter {
    void operator()(CURLU* handle) const { curl_url_cleanup(handle); }
};
using CurlURL = std::unique_ptr<CURLU, CurlURLDeleter>;

struct CurlDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;

// Copies one part out of a parsed URL and frees libcurl's string. It gives nullopt when that part
// is missing or cannot be extracted.
std::optional<std::string> urlPart(CURLU* handle, CURLUPart part)
{
    char* text = nullptr;
    if (curl_url_get(handle, part, &text, 0) != CURLUE_OK || text == nullptr) {
        return std::nullopt;
    }
    std::string result(text);
    curl_free(text);
    return result;
}

// Any scheme parses, as a URL type would accept it; whether it may be fetched is decided
// separately.
constexpr unsigned kParseFlags = CURLU_NON_SUPPORT_SCHEME;

void initialiseCurlOnce()
{
    static std::once_flag once;
    // std::call_once runs the global libcurl set-up once, even when several threads start their
    // first transfer at the same time.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool isLoopbackHost(std::string host)
{
    // Comparison is case-insensitive, so "LOCALHOST" matches too.
    std::transform(host.begin(), host.end(), host.begin(), [](unsigned char c) { return std::tolower(c); });
    if (host == "localhost" || host == "[::1]") {
        return true;
    }
    // 127.0.0.0/8 in dotted-quad form only.
    if (host.rfind("127.", 0) != 0) {
        return false;
    }
    int parts = 0;
    std::size_t start = 0;
    while (start <= host.size()) {
        // The last part runs to the end of the string, after which start becomes size + 1 and the
        // loop ends.
        const auto end = std::min(host.find('.', start), host.size());
        const auto part = host.substr(start, end - start);
        if (part.empty() || part.size() > 3 || !std::all_of(part.begin(), part.end(), ::isdigit)
            || std::stoi(part) > 255) {
            return false;
        }
        ++parts;
        start = end + 1;
    }
    return parts == 4;
}

void requireAllowed(const std::string& url)
{
    // This throws before any connection is made or any file is opened.
    if (!AssetURL::isAllowedForAssets(url)) {
        throw AssetTransferError::insecureURL(url);
    }
}

// What the write callback shares with the transfer; lives on the transferring thread's stack.
struct TransferSink {
    // writeBody appends to `memory` when it is set; otherwise it writes to fd.
    int fd = -1;
    std::string* memory = nullptr;
    // The limit counts every byte the sink holds, including bytes already in a resumed file.
    std::optional<std::int64_t> maxBytes;
    // A caller-given total takes priority; without one, report falls back to the response's
    // announced Content-Length.
    std::optional<std::int64_t> progressTotal;
    const ModelDownloadProgressHandler* progress = nullptr;
    CURL* handle = nullptr;

    // Resuming: the first body byte decides between appending (206), starting again (200) and
    // dropping an error page (anything else).
    bool resuming = false;
    bool bodyDecided = false;
    bool discardBody = false;
    std::map<std::string, std::string> headers;

    std::int64_t received = 0;
    // -1 means nothing has been reported yet, so the first call always passes the throttle.
    std::int64_t lastReported = -1;
    bool tooLarge = false;
    bool stalled = false;
    bool cancelled = false;
    const ModelDownloadSession* session = nullptr;
    // The errno from a failed write or truncate is kept, and perform turns it into diskWriteFailed
    // after curl returns.
    int writeErrno = 0;
    std::chrono::steady_clock::duration stallTimeout{};
    std::chrono::steady_clock::time_point lastActivity = std::chrono::steady_clock::now();

    static constexpr std::int64_t kReportEvery = 64 * 1024;

    void report(bool final)
    {
        if (progress == nullptr || !*progress) {
            return;
        }
        // Reports are throttled to one per 64 KiB. With lastReported at 40000, a non-final call at
        // 100000 is skipped (a gap of 60000) and one at 110000 goes through. A final call reports
        // unless nothing changed since the last report.
        if (received == lastReported || (!final && lastReported >= 0 && received - lastReported < kReportEvery)) {
            return;
        }
        std::optional<std::int64_t> total = progressTotal;
        if (!total) {
            curl_off_t announced = -1;
            if (curl_easy_getinfo(handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) == CURLE_OK && announced > 0) {
                total = static_cast<std::int64_t>(announced);
            }
        }
        lastReported = received;
        try {
            (*progress)(ModelDownloadProgress{received, total});
        } catch (...) {
            // A reporting failure must not end the transfer.
        }
    }
};

// Called once per header line of every response, redirects included; a status line starts a
// new response, so only the last one's headers remain.
size_t readHeader(char* data, size_t size, size_t count, void* context)
{
    // The full size must always be returned; a smaller count would make libcurl abort the
    // transfer.
    auto& sink = *static_cast<TransferSink*>(context);
    std::string line(data, size * count);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) {
        line.pop_back();
    }
    if (line.rfind("HTTP/", 0) == 0) {
        sink.headers.clear();
        return size * count;
    }
    const auto colon = line.find(':');
    if (colon == std::string::npos) {
        return size * count;
    }
    std::string name = line.substr(0, colon);
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    auto value = line.substr(colon + 1);
    const auto first = value.find_first_not_of(" \t");
    value = first == std::string::npos ? std::string() : value.substr(first);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) {
        value.pop_back();
    }
    // Names are stored in lowercase, so lookups must use lowercase. A repeated header keeps only
    // its last value.
    sink.headers[name] = value;
    return size * count;
}

// Returns false when the transfer must stop.
bool decideResumedBody(TransferSink& sink)
{
    // This runs once, on the first body chunk, when the response code is already known.
    sink.bodyDecided = true;
    long status = 0;
    curl_easy_getinfo(sink.handle, CURLINFO_RESPONSE_CODE, &status);
    if (status == 206) {
        return true;
    }
    // For example, a 416 error page is swallowed, so the partial file stays intact; the caller
    // sees the status in the returned HTTPResponse.
    if (status != 200) {
        sink.discardBody = true;
        return true;
    }
    // The server ignored the range: its body is the whole file.
    if (::ftruncate(sink.fd, 0) != 0 || ::lseek(sink.fd, 0, SEEK_SET) != 0) {
        sink.writeErrno = errno;
        return false;
    }
    sink.received = 0;
    sink.lastReported = -1;
    return true;
}

size_t writeBody(char* data, size_t size, size_t count, void* context)
{
    auto& sink = *static_cast<TransferSink*>(context);
    const auto length = static_cast<std::int64_t>(size * count);
    if (sink.resuming && !sink.bodyDecided && !decideResumedBody(sink)) {
        // Returning a count other than the one offered makes libcurl stop with a write error; the
        // sink's flags explain why.
        return 0;
    }
    if (sink.discardBody) {
        return size * count;
    }
    // For example, with maxBytes 1000, 900 received and a 200-byte chunk, 1100 exceeds the limit
    // and the transfer stops before anything is written.
    if (sink.maxBytes && sink.received + length > *sink.maxBytes) {
        sink.tooLarge = true;
        return 0;
    }
    if (sink.memory != nullptr) {
        sink.memory->append(data, static_cast<std::size_t>(length));
    } else {
        std::size_t written = 0;
        // write may accept only part of the buffer, so the loop keeps going until every byte is
        // written, and an EINTR is retried.
        while (written < static_cast<std::size_t>(length)) {
            const auto n = ::write(sink.fd, data + written, static_cast<std::size_t>(length) - written);
            if (n < 0) {
                if (errno == EINTR) {
                    continue;
                }
                sink.writeErrno = errno;
                return 0;
            }
            written += static_cast<std::size_t>(n);
        }
    }
    sink.received += length;
    // Only stored chunks reset the stall clock; discarded error-page bytes returned earlier and do
    // not count as activity.
    sink.lastActivity = std::chrono::steady_clock::now();
    sink.report(false);
    return size * count;
}

// libcurl calls this at least once a second, also while nothing arrives. Its own low-speed
// check averages over several seconds; this one counts from the last byte.
int checkStall(void* context, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    auto& sink = *static_cast<TransferSink*>(context);
    // Polling cancellation here lets it take effect even while no data is arriving.
    if (sink.session != nullptr && sink.session->isCancelled()) {
        sink.cancelled = true;
        // Any nonzero return makes libcurl abort the transfer.
        return 1;
    }
    if (std::chrono::steady_clock::now() - sink.lastActivity > sink.stallTimeout) {
        sink.stalled = true;
        return 1;
    }
    return 0;
}

struct RequestShape {
    bool followRedirects = true;
    bool headOnly = false;
    // Asks for the bytes from this offset on.
    std::optional<std::int64_t> rangeFrom;
};

// Runs one request to completion on the calling thread and fills in the sink, throwing on every
// failure. On success it returns the status, the final URL after redirects, the announced length
// and the last response's headers.
HTTPResponse perform(const std::string& url, TransferSink& sink, const ModelDownloadSession& session,
    const RequestShape& shape = {})
{
    requireAllowed(url);
    // A session cancelled before the request starts never opens a connection.
    if (session.isCancelled()) {
        throw AssetTransferError::cancelled();
    }
    initialiseCurlOnce();
    CurlHandle handle(curl_easy_init());
    if (!handle) {
        throw AssetTransferError::transferFailed("could not create a transfer");
    }
    CURL* curl = handle.get();
    // The callbacks use this handle to ask for the response code and Content-Length.
    sink.handle = curl;
    // The error buffer lives on this stack frame, which outlasts the easy handle used below.
    char errorText[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorText);
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    // The first request may use http or https, but redirects may only go to https. A redirect to
    // http, even on loopback, ends with CURLE_UNSUPPORTED_PROTOCOL.
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, shape.followRedirects ? 1L : 0L);
    if (shape.headOnly) {
        curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    }
    std::string range;
    // An offset of 0 sends no Range header, so a plain 200 is expected. A 1000-byte partial file
    // sends "1000-".
    if (shape.rangeFrom && *shape.rangeFrom > 0) {
        range = std::to_string(*shape.rangeFrom) + "-";
        curl_easy_setopt(curl, CURLOPT_RANGE, range.c_str());
    }
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, readHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &sink);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    // When the session names a certificate authority file, it replaces the default bundle for peer
    // verification.
    if (session.certificateAuthorityFile) {
        curl_easy_setopt(curl, CURLOPT_CAINFO, session.certificateAuthorityFile->c_str());
    }
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, static_cast<long>(session.connectTimeout.count()));
    // The stall clock starts with the request, so a server that never answers also times out.
    sink.stallTimeout = session.stallTimeout;
    sink.session = &session;
    sink.lastActivity = std::chrono::steady_clock::now();
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, checkStall);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &sink);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, "Hushnote");
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, writeBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);

    const CURLcode result = curl_easy_perform(curl);
    // The sink's flags are checked before the result code, because an abort from a callback
    // reaches here only as a generic write or callback error code.
    if (sink.tooLarge) {
        throw AssetTransferError::bodyTooLarge();
    }
    if (sink.cancelled) {
        throw AssetTransferError::cancelled();
    }
    if (sink.stalled) {
        throw AssetTransferError::timedOut();
    }
    if (sink.writeErrno != 0) {
        throw AssetTransferError::diskWriteFailed(std::strerror(sink.writeErrno));
    }
    if (result != CURLE_OK) {
        const std::string detail = errorText[0] != '\0' ? errorText : curl_easy_strerror(result);
        switch (result) {
        case CURLE_OPERATION_TIMEDOUT: throw AssetTransferError::timedOut();
        case CURLE_UNSUPPORTED_PROTOCOL: {
            // The first address was checked above, so this is a redirect that left HTTPS.
            char* target = nullptr;
            curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &target);
            char* effective = nullptr;
            curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &effective);
            throw AssetTransferError::insecureURL(target ? target : (effective ? effective : url));
        }
        default: throw AssetTransferError::transferFailed(detail);
        }
    }
    // After success a final report is always attempted, even if the throttle skipped the last
    // chunks.
    sink.report(true);

    HTTPResponse response;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.statusCode);
    char* effective = nullptr;
    if (curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective) {
        response.url = effective;
    }
    curl_off_t announced = -1;
    // An unknown length comes back as -1 and leaves expectedContentLength unset.
    if (curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) == CURLE_OK && announced >= 0) {
        response.expectedContentLength = static_cast<std::int64_t>(announced);
    }
    // readHeader cleared the earlier responses at each status line, so these are the headers of
    // the last response only.
    response.headers = std::move(sink.headers);
    return response;
}

} // namespace

std::filesystem::path ModelDownloadSession::defaultTemporaryDirectory()
{
    const char* value = std::getenv("TMPDIR");
    return value != nullptr && *value != '\0' ? std::filesystem::path(value) : std::filesystem::path("/tmp");
}

// The result is libcurl's normalised form of the URL; any scheme is accepted, and fetching is
// vetted separately.
std::optional<std::string> AssetURL::parse(const std::string& text)
{
    if (text.empty()) {
        return std::nullopt;
    }
    CurlURL handle(curl_url());
    if (!handle || curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), kParseFlags) != CURLUE_OK) {
        return std::nullopt;
    }
    return urlPart(handle.get(), CURLUPART_URL);
}

std::optional<std::string> AssetURL::resolve(const std::string& reference, const std::string& base)
{
    if (reference.empty()) {
        return std::nullopt;
    }
    CurlURL handle(curl_url());
    if (!handle || curl_url_set(handle.get(), CURLUPART_URL, base.c_str(), kParseFlags) != CURLUE_OK) {
        return std::nullopt;
    }
    // Setting a URL on a handle that holds one resolves it as a reference relative to it.
    if (curl_url_set(handle.get(), CURLUPART_URL, reference.c_str(), kParseFlags) != CURLUE_OK) {
        return std::nullopt;
    }
    return urlPart(handle.get(), CURLUPART_URL);
}

bool AssetURL::isAllowedForAssets(const std::string& url)
{
    CurlURL handle(curl_url());
    if (!handle || curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), kParseFlags) != CURLUE_OK) {
        return false;
    }
    const auto scheme = urlPart(handle.get(), CURLUPART_SCHEME);
    if (!scheme) {
        return false;
    }
    if (*scheme == "https") {
        return true;
    }
    const auto host = urlPart(handle.get(), CURLUPART_HOST);
    return *scheme == "http" && host && isLoopbackHost(*host);
}

HTTPResponse AssetTransfer::downloadToFile(const std::string& url, const std::filesystem::path& file,
    std::optional<std::int64_t> maxBytes, std::optional<std::int64_t> progressTotal,
    const ModelDownloadSession& session, const ModelDownloadProgressHandler& progress)
{
    requireAllowed(url);
    // O_EXCL fails if the file already exists, and O_NOFOLLOW refuses a symlink; the file is
    // created with mode 0600.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        throw AssetTransferError::diskWriteFailed(std::strerror(errno));
    }
    TransferSink sink;
    sink.fd = fd;
    sink.maxBytes = maxBytes;
    sink.progressTotal = progressTotal;
    sink.progress = &progress;
    try {
        auto response = perform(url, sink, session);
        if (::close(fd) != 0) {
            throw AssetTransferError::diskWriteFailed(std::strerror(errno));
        }
        return response;
    } catch (...) {
        ::close(fd);
        std::error_code ignored;
        std::filesystem::remove(file, ignored);
        throw;
    }
}

HTTPResponse AssetTransfer::resumeToFile(const std::string& url, const std::filesystem::path& file,
    std::optional<std::int64_t> maxBytes, std::optional<std::int64_t> progressTotal,
    const ModelDownloadSession& session, const ModelDownloadProgressHandler& progress)
{
    requireAllowed(url);
    // O_APPEND makes new bytes follow whatever an earlier attempt left in the file.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        throw AssetTransferError::diskWriteFailed(std::strerror(errno));
    }
    struct stat info {};
    // This refuses FIFOs, devices and other non-regular files before any bytes are requested.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        throw AssetTransferError::diskWriteFailed(file.string() + " is not a regular file");
    }
    TransferSink sink;
    sink.fd = fd;
    sink.maxBytes = maxBytes;
    sink.progressTotal = progressTotal;
    sink.progress = &progress;
    sink.resuming = true;
    // The existing size is both the Range start and the starting count, so maxBytes and progress
    // include earlier attempts.
    sink.received = static_cast<std::int64_t>(info.st_size);
    RequestShape shape;
    shape.rangeFrom = sink.received;
    try {
        auto response = perform(url, sink, session, shape);
        if (::close(fd) != 0) {
            throw AssetTransferError::diskWriteFailed(std::strerror(errno));
        }
        return response;
    } catch (...) {
        ::close(fd);
        throw;
    }
}

HTTPResponse AssetTransfer::head(const std::string& url, const ModelDownloadSession& session)
{
    TransferSink sink;
    std::string ignored;
    sink.memory = &ignored;
    // With a limit of 0, any body byte would stop the transfer as too large; with NOBODY set, none
    // is expected.
    sink.maxBytes = 0;
    RequestShape shape;
    // Not following redirects lets the caller see a redirect's status and Location header itself.
    shape.followRedirects = false;
    shape.headOnly = true;
    return perform(url, sink, session, shape);
}

std::pair<HTTPResponse, std::string> AssetTransfer::fetch(
    const std::string& url, std::size_t maxBytes, const ModelDownloadSession& session)
{
    std::string body;
    TransferSink sink;
    sink.memory = &body;
    // The body is collected in memory and capped at maxBytes; a larger body throws bodyTooLarge.
    sink.maxBytes = static_cast<std::int64_t>(maxBytes);
    auto response = perform(url, sink, session);
    return {std::move(response), std::move(body)};
}

namespace {

// Accepts the 8-4-4-4-12 layout: 36 characters, dashes at positions 8, 13, 18 and 23, and hex
// digits of either case everywhere else.
bool isUuidText(std::string_view text)
{
    if (text.size() != 36) {
        return false;
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? text[i] != '-' : !std::isxdigit(static_cast<unsigned char>(text[i]))) {
            return false;
        }
    }
    return true;
}

} // namespace

std::size_t AssetTransfer::removeLeftoverTransfers(const ModelDownloadSession& session)
{
    std::size_t removed = 0;
    std::error_code error;
    const auto directory = session.temporaryDirectory / ("hushnote-" + std::to_string(::geteuid()));
    struct stat info {};
    // If the directory is missing, is a symlink, or is owned by another user, nothing is touched
    // and 0 is returned.
    if (::lstat(directory.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) {
        return 0;
    }
    for (const auto& entry : std::filesystem::directory_iterator(directory, error)) {
        const auto fileName = entry.path().filename().string();
        std::string_view name = fileName;
        // Both "<uuid>" and "update-<uuid>" entries count as leftovers; every other name is left
        // alone.
        if (name.starts_with("update-")) {
            name.remove_prefix(7);
        }
        // An entry is counted only when remove_all deleted something and reported no error; a
        // directory entry is removed recursively.
        if (isUuidText(name) && std::filesystem::remove_all(entry.path(), error) > 0 && !error) {
            ++removed;
        }
    }
    return removed;
}

std::filesystem::path AssetTransfer::privateTemporaryDirectory(const ModelDownloadSession& session)
{
    std::error_code error;
    // Errors here are ignored; mkdir below reports any real failure.
    std::filesystem::create_directories(session.temporaryDirectory, error);
    const auto directory = session.temporaryDirectory / ("hushnote-" + std::to_string(::geteuid()));
    // An existing entry (EEXIST) is accepted here, and the lstat checks below decide whether it
    // can be used.
    if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) {
        throw std::filesystem::filesystem_error(
            "Cannot create the private download directory", directory, std::error_code(errno, std::generic_category()));
    }
    struct stat info {};
    // Someone else's directory (or a link planted in a shared /tmp) must never receive archives.
    if (::lstat(directory.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) {
        throw std::filesystem::filesystem_error("The private download directory is not owned by this user",
            directory, std::make_error_code(std::errc::permission_denied));
    }
    // Group or other permission bits are stripped: for example, a 0755 directory gives 0755 & 077
    // = 055, so it is changed to 0700.
    if ((info.st_mode & 077) != 0 && ::chmod(directory.c_str(), 0700) != 0) {
        throw std::filesystem::filesystem_error(
            "Cannot make the download directory private", directory, std::error_code(errno, std::generic_category()));
    }
    return directory;
}

} // namespace hushnote
