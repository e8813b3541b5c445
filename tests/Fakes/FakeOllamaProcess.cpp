/*
 * Launches the fake-ollama executable as a child process with its records in a scratch directory,
 * then reads back what it logs. The constructor passes settings through FAKE_OLLAMA_CONFIG, points
 * OLLAMA_MODELS at the records directory and waits for the port file. FakeOllamaRecords reads the
 * request and launch logs, and writes the control and manifest files the running fake looks at on
 * each request.
 */
#include "tests/Fakes/FakeOllamaProcess.h"

#include "tests/Support/AsyncTesting.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace hushnote::testing {

namespace {

// Parses one JSON value per non-empty line; a missing file gives an empty vector, and a malformed
// line makes parse throw.
std::vector<nlohmann::json> readLines(const std::filesystem::path& path)
{
    std::vector<nlohmann::json> out;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty()) {
            out.push_back(nlohmann::json::parse(line));
        }
    }
    return out;
}

} // namespace

std::filesystem::path fakeOllamaExecutable()
{
    return ChildProcess::guardExecutable().parent_path() / "fake-ollama";
}

// Binding to port 0 lets the kernel pick a port, which getsockname reads back; the socket is then
// closed, so the port is only known to be free at that moment.
int freeLoopbackPort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

// A zombie counts as gone, since kill(pid, 0) still succeeds for it. A kill failing with anything
// but ESRCH, such as EPERM, means the process exists.
bool processGone(pid_t pid)
{
    if (::kill(pid, 0) != 0) {
        return errno == ESRCH;
    }
    std::string text;
    try {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        text.assign(std::istreambuf_iterator<char>(stat), std::istreambuf_iterator<char>());
    } catch (const std::ios_base::failure&) {
        // Reaped between the two looks: the read fails with ESRCH.
        return ::kill(pid, 0) != 0 && errno == ESRCH;
    }
    // The state letter follows the last ')' after one space, because the command name in
    // parentheses may itself hold ')': "42 (a)b) Z 1" gives 'Z'.
    const auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

std::vector<nlohmann::json> FakeOllamaRecords::requests() const { return readLines(models / "fake-requests.jsonl"); }

std::vector<nlohmann::json> FakeOllamaRecords::requestsTo(const std::string& path) const
{
    std::vector<nlohmann::json> out;
    for (auto& request : requests()) {
        if (request.at("path") == path) {
            out.push_back(std::move(request));
        }
    }
    return out;
}

std::vector<nlohmann::json> FakeOllamaRecords::launches() const { return readLines(models / "fake-launches.jsonl"); }

void FakeOllamaRecords::control(const nlohmann::json& settings) const
{
    std::filesystem::create_directories(models);
    // Written aside and renamed into place, so the fake sees either the old or the new settings
    // whole.
    const auto staging = models / "fake-control.json.tmp";
    std::ofstream(staging) << settings.dump();
    std::filesystem::rename(staging, models / "fake-control.json");
}

void FakeOllamaRecords::install(const std::string& model) const
{
    std::filesystem::create_directories(models / "manifests");
    std::ofstream(models / "manifests" / model) << "{}";
}

FakeOllamaProcess::FakeOllamaProcess(nlohmann::json settings, std::map<std::string, std::string> extraEnvironment)
    : records_(directory_.path() / "models")
{
    std::filesystem::create_directories(records_.models);
    ChildProcess::Options options;
    options.executable = fakeOllamaExecutable();
    options.arguments = {"serve"};
    options.environment = std::move(extraEnvironment);
    // try_emplace keeps a caller's OLLAMA_HOST. The default port 0 makes the fake choose a port
    // and report it through fake-port.
    options.environment.try_emplace("OLLAMA_HOST", "127.0.0.1:0");
    host_ = options.environment["OLLAMA_HOST"].substr(0, options.environment["OLLAMA_HOST"].rfind(':'));
    options.environment["OLLAMA_MODELS"] = records_.models.string();
    options.environment["FAKE_OLLAMA_CONFIG"] = settings.dump();
    const int quiet = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    options.outputDescriptor = quiet;
    process_ = ChildProcess::launch(options);
    ::close(quiet);
    const auto portFile = records_.models / "fake-port";
    // The fake renames fake-port into place only after binding, so once the file exists it holds
    // the whole port number.
    if (!eventually([&] { return std::filesystem::exists(portFile); })) {
        throw std::runtime_error("fake-ollama did not start");
    }
    std::ifstream(portFile) >> port_;
}

FakeOllamaProcess::~FakeOllamaProcess()
{
    if (process_) {
        process_->terminate();
    }
}

} // namespace hushnote::testing
