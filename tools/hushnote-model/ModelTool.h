#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace hushnote::tools {

// Runs `hushnote-model` with `arguments` (without the program name), writing results to `out`
// and messages to `err`. Returns the exit status: 0 on success, 1 when the command failed,
// 2 for a usage error. `terminal`: `out` is a terminal, so downloads draw a progress bar
// instead of printing plain lines.
int runModelTool(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err, bool terminal = false);

// Download progress as the tool prints it: a bar redrawn in place on a terminal (bytes, rate,
// time left), otherwise a line per file and per tenth of the whole.
class DownloadProgressPrinter {
public:
    DownloadProgressPrinter(std::ostream& out, bool terminal);
    // `bytesReceived` of `totalBytes` (0 when unknown) while fetching `file`; the rate counts
    // from the first update, so bytes an earlier run fetched do not inflate it.
    void update(const std::string& file, long long bytesReceived, long long totalBytes, double elapsedSeconds);
    void finish();

    // "1.5 GB", "412.3 MB", "12 kB", "900 B" (decimal units).
    static std::string formatBytes(long long bytes);

private:
    std::ostream& out_;
    bool terminal_;
    std::string currentFile_;
    long long bytesAtStart_ = -1;
    int lastTenth_ = -1;
    double lastDraw_ = -1;
    bool drawn_ = false;
};

// Reads a 16 kHz mono audio file of any format libsndfile opens, as floats in [-1, 1].
// Throws std::runtime_error naming the file when it cannot be read or is not 16 kHz mono.
std::vector<float> readMono16kAudio(const std::string& path);

} // namespace hushnote::tools
