/*
 * Implements the hushnote-model command-line tool. runModelTool dispatches on the first argument
 * to import, download, list, describe or probe, parsing "--name value" options against each
 * command's own list. Usage problems throw UsageError, which is caught at the top to print the
 * usage text and return 2; other failures return 1. Downloads report through
 * DownloadProgressPrinter, whose updates are closed by finish so a drawn bar's line is ended, and
 * a download into the managed folder also names the model in the user settings. Probe reads 16 kHz
 * mono audio with libsndfile and writes the runtime's probe result into a folder.
 */
#include "tools/hushnote-model/ModelTool.h"

#include "HushnoteApp/ApplicationPaths.h"
#include "HushnoteApp/UserSettings.h"
#include "HushnoteCore/SpeechModelCatalog.h"
#include "HushnoteCore/SpeechModelDownloadError.h"
#include "HushnoteCore/SpeechModelDownloader.h"
#include "HushnoteCore/WhisperModelDescriptor.h"

#include "Auralis/Runtime/ComputeUnits.h"
#include "Auralis/Runtime/ModelError.h"
#include "Auralis/Runtime/ModelFolder.h"
#include "Auralis/Runtime/ModelImporter.h"

#include <sndfile.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ostream>
#include <stdexcept>

namespace hushnote::tools {

namespace {

constexpr const char* kUsage = R"(usage:
  hushnote-model import <hf-checkpoint-dir> <model-dir> [--kv-cache-length N] [--decoder-weights int8|default]
  hushnote-model download <name> [<model-dir>]
  hushnote-model list
  hushnote-model describe <model-dir>
  hushnote-model probe <model-dir> <audio> [--tokens 50258,50259,50359,50364] --out <dir> [--threads N]
                       [--compute-units cpuOnly|cpuAndGPU|cpuAndNeuralEngine|all]
    (cpuOnly is the float32 reference path; the others, the default all among them, the fastest
    path this processor has)
)";

// Its own type lets runModelTool tell argument mistakes (status 2 plus usage) from failures of the
// work itself (status 1).
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Accepts only a whole string that std::from_chars reads as an int. "12" gives 12, while "12x",
// "", " 12", "+3" or a value beyond int's range throw UsageError naming `what`.
int parseInt(const std::string& text, const char* what)
{
    int value = 0;
    const auto* end = text.data() + text.size();
    const auto [ptr, error] = std::from_chars(text.data(), end, value);
    if (error != std::errc() || ptr != end) {
        throw UsageError(std::string(what) + " must be an integer, got \"" + text + "\"");
    }
    return value;
}

// Splits on commas and parses each piece, so "1,2,3" gives {1,2,3}. An empty piece, as in "1,,2",
// a trailing comma as in "1," or an empty string, reaches parseInt as "" and fails there.
std::vector<std::int32_t> parseTokens(const std::string& text)
{
    std::vector<std::int32_t> tokens;
    std::size_t start = 0;
    while (start <= text.size()) {
        const auto comma = text.find(',', start);
        const auto piece = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        tokens.push_back(parseInt(piece, "a token id"));
        if (comma == std::string::npos) {
            break;
        }
        start = comma + 1;
    }
    return tokens;
}

// Splits positional arguments from "--name value" options.
struct ParsedArguments {
    std::vector<std::string> positional;
    std::vector<std::pair<std::string, std::string>> options;

    // Returns the first value given for `name`, or null when it is absent. A repeated option keeps
    // its first value, and later ones are ignored.
    const std::string* option(const std::string& name) const
    {
        for (const auto& [key, value] : options) {
            if (key == name) {
                return &value;
            }
        }
        return nullptr;
    }
};

// Scans from index `from`. Each argument starting with "--" must be in `known` and consumes the
// next argument as its value, even one that starts with "--"; every other argument is positional,
// in order. Example: {"import","a","--kv-cache-length","64","b"} from 1 gives positional {"a","b"}
// and one option. An empty `known` makes any option an error.
ParsedArguments parse(const std::vector<std::string>& arguments, std::size_t from, const std::vector<std::string>& known)
{
    ParsedArguments parsed;
    for (std::size_t i = from; i < arguments.size(); ++i) {
        const auto& argument = arguments[i];
        if (argument.starts_with("--")) {
            if (std::find(known.begin(), known.end(), argument) == known.end()) {
                throw UsageError("unknown option " + argument);
            }
            // A known option given as the last argument has no value and fails.
            if (i + 1 >= arguments.size()) {
                throw UsageError(argument + " needs a value");
            }
            parsed.options.emplace_back(argument, arguments[++i]);
        } else {
            parsed.positional.push_back(argument);
        }
    }
    return parsed;
}

// The folder a catalog entry goes into when download gets no folder, and where list looks for
// installed models: "models" plus the entry's relative install path, under the application support
// directory.
std::filesystem::path managedModelDirectory(const hushnote::SpeechModelEntry& entry)
{
    return hushnote::ApplicationPaths::appSupportDirectory() / "models" / entry.relativeInstallPath();
}

// Builds instructions for fetching the entry's files by hand. They give the file names joined by
// ", ", the endpoint's tree page for the repository at its revision, and the import command that
// installs the fetched folder into `modelDirectory`.
std::string manualSteps(const hushnote::SpeechModelEntry& entry, const std::string& endpoint, const std::filesystem::path& modelDirectory)
{
    std::string files;
    for (const auto& file : entry.files) {
        files += (files.empty() ? "" : ", ") + file.path;
    }
    return "To install it by hand: on a computer that can reach " + endpoint + ", download " + files + " from\n  "
        + endpoint + "/" + entry.repository + "/tree/" + entry.revision + "\ninto one folder, bring that folder here and run\n  "
        + "hushnote-model import <that-folder> " + modelDirectory.string() + "\n";
}

// Looks up `positional[0]` in the catalog and throws an unknown-model error for a missing name,
// leaving it to runModelTool's handlers. A download error during install prints its description
// and returns 1. An unreachable hub also gets resume advice and the manual steps.
int download(const std::vector<std::string>& positional, std::ostream& out, std::ostream& err, bool terminal)
{
    const auto catalog = hushnote::SpeechModelCatalog::load(hushnote::ApplicationPaths::speechModelCatalog());
    const auto* entry = catalog.find(positional[0]);
    if (entry == nullptr) {
        throw hushnote::SpeechModelDownloadError::unknownModel(positional[0]);
    }
    // With only a name, the model goes into the managed folder. A second positional is an explicit
    // folder, and it is not recorded in the settings.
    const bool managed = positional.size() < 2;
    const std::filesystem::path modelDirectory = managed ? managedModelDirectory(*entry) : std::filesystem::path(positional[1]);
    hushnote::SpeechModelDownloadOptions options;
    // Only the first 12 characters of the revision are shown.
    out << "Downloading " << entry->repository << " at " << entry->revision.substr(0, 12) << " (" << entry->name << ", "
        << DownloadProgressPrinter::formatBytes(entry->knownDownloadBytes()) << ") into " << modelDirectory.string() << "\n";
    DownloadProgressPrinter printer(out, terminal);
    const auto start = std::chrono::steady_clock::now();
    try {
        hushnote::SpeechModelDownloader::install(*entry, modelDirectory, options,
            [&](const hushnote::SpeechModelDownloadProgress& progress) {
                // Seconds since the download began, on a steady clock, so the printer's rate and
                // redraw throttle are not disturbed by wall-clock changes.
                const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
                // An unknown total is passed as 0, which the printer treats as no percentage.
                printer.update(progress.file, progress.bytesReceived, progress.totalBytes.value_or(0), elapsed);
            });
    } catch (const hushnote::SpeechModelDownloadError& error) {
        // Ends a bar line that is still open before the error text is written.
        printer.finish();
        err << "hushnote-model: " << error.description() << "\n";
        if (error.kind() == hushnote::SpeechModelDownloadError::Kind::hubUnreachable) {
            err << "Run the same command again to resume; what has arrived is kept.\n" << manualSteps(*entry, options.endpoint, modelDirectory);
        }
        return 1;
    }
    printer.finish();
    out << "Installed " << entry->name << " into " << modelDirectory.string() << "\n";
    if (managed) {
        // The managed folder only serves once the settings name it.
        const hushnote::UserSettings settings;
        // A failure to write the settings is reported but does not fail the command. The model is
        // already installed, so the status stays 0.
        try {
            settings.setSpeechModel(entry->name);
            out << "Hushnote uses " << entry->name << " from its next start (" << settings.file().string() << ").\n";
        } catch (const hushnote::Error& error) {
            err << "hushnote-model: " << error.description() << "\n";
        }
    }
    return 0;
}

// Prints one fixed-width row per catalog model: name, download size, repository, then "default"
// and/or "installed". Installed means WhisperModelDescriptor finds a valid model in the managed
// folder. The default model, once installed, ends its row with "default, installed".
int list(std::ostream& out)
{
    const auto catalog = hushnote::SpeechModelCatalog::load(hushnote::ApplicationPaths::speechModelCatalog());
    for (const auto& entry : catalog.models) {
        const bool installed = hushnote::WhisperModelDescriptor{entry.id, managedModelDirectory(entry)}.isValid();
        // A row longer than 159 characters is cut short by snprintf.
        char line[160];
        std::snprintf(line, sizeof line, "%-16s %10s  %-30s %s%s\n", entry.name.c_str(),
            DownloadProgressPrinter::formatBytes(entry.knownDownloadBytes()).c_str(), entry.repository.c_str(),
            entry.name == catalog.defaultModel ? "default" : "", installed ? (entry.name == catalog.defaultModel ? ", installed" : "installed") : "");
        out << line;
    }
    return 0;
}

} // namespace

DownloadProgressPrinter::DownloadProgressPrinter(std::ostream& out, bool terminal) : out_(out), terminal_(terminal) {}

// Picks the largest decimal unit the value reaches: 1,500,000,000 gives "1.5 GB", 412,300,000
// gives "412.3 MB", 12,345 gives "12 kB" and 900 gives "900 B". Kilobytes have no decimal, so
// 999,999 prints as "1000 kB", and negative values fall through to bytes.
std::string DownloadProgressPrinter::formatBytes(long long bytes)
{
    char text[32];
    if (bytes >= 1'000'000'000) {
        std::snprintf(text, sizeof text, "%.1f GB", static_cast<double>(bytes) / 1e9);
    } else if (bytes >= 1'000'000) {
        std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / 1e6);
    } else if (bytes >= 1'000) {
        std::snprintf(text, sizeof text, "%.0f kB", static_cast<double>(bytes) / 1e3);
    } else {
        std::snprintf(text, sizeof text, "%lld B", bytes);
    }
    return text;
}

// Off a terminal, prints a line when the file changes or the percentage enters a new tenth. On a
// terminal, redraws one line in place at most every 0.2 s of elapsed time, though completion of
// the whole is always drawn.
void DownloadProgressPrinter::update(const std::string& file, long long bytesReceived, long long totalBytes, double elapsedSeconds)
{
    // The first update fixes the starting byte count, so the rate counts only bytes fetched in
    // this run.
    if (bytesAtStart_ < 0) {
        bytesAtStart_ = bytesReceived;
    }
    // Percent of the whole, capped at 100, or -1 when the total is unknown. For example, 30 of 200
    // bytes gives 15.
    const int percent = totalBytes > 0 ? static_cast<int>(std::min<long long>(100, bytesReceived * 100 / totalBytes)) : -1;
    if (!terminal_) {
        // With the total unknown, -1 / 10 truncates to 0, so after the first line only a change of
        // file prints. The initial lastTenth_ of -1 makes the first update always print.
        const int tenth = percent / 10;
        if (file != currentFile_ || tenth != lastTenth_) {
            out_ << file << ": " << formatBytes(bytesReceived);
            if (totalBytes > 0) {
                out_ << " of " << formatBytes(totalBytes) << " (" << percent << "%)";
            }
            out_ << "\n";
            out_.flush();
        }
        currentFile_ = file;
        lastTenth_ = tenth;
        return;
    }
    // Redrawing faster than the eye reads only costs time.
    if (lastDraw_ >= 0 && elapsedSeconds - lastDraw_ < 0.2 && !(totalBytes > 0 && bytesReceived >= totalBytes)) {
        return;
    }
    lastDraw_ = elapsedSeconds;
    // The rate averages the bytes since the first update over the whole elapsed time. At 0 seconds
    // the rate is 0, which shows "0 B/s" and suppresses the time left.
    const double rate = elapsedSeconds > 0 ? static_cast<double>(bytesReceived - bytesAtStart_) / elapsedSeconds : 0;
    std::string bar;
    if (percent >= 0) {
        // The bar is 24 characters: 50% fills 12 '#' and leaves 12 '-'.
        const int filled = percent * 24 / 100;
        bar = "[" + std::string(filled, '#') + std::string(24 - filled, '-') + "] " + std::to_string(percent) + "%  ";
    }
    std::string line = bar + formatBytes(bytesReceived) + (totalBytes > 0 ? " of " + formatBytes(totalBytes) : "") + "  "
        + formatBytes(static_cast<long long>(rate)) + "/s";
    if (totalBytes > 0 && rate > 0) {
        // Seconds left are rounded up and printed as minutes:seconds, so 150 s shows "2:30 left".
        const auto left = static_cast<long long>(std::ceil(static_cast<double>(totalBytes - bytesReceived) / rate));
        char eta[32];
        std::snprintf(eta, sizeof eta, "  %lld:%02lld left", left / 60, left % 60);
        line += eta;
    }
    line += "  " + file;
    // "\r\x1b[K" moves the cursor to the line start and erases the line, so a shorter redraw
    // leaves none of the old characters behind.
    out_ << "\r\x1b[K" << line;
    out_.flush();
    drawn_ = true;
}

// Writes a newline only if a bar was drawn since the last finish, so later output starts on a
// fresh line. Plain-line mode never sets drawn_, so there finish writes nothing.
void DownloadProgressPrinter::finish()
{
    if (drawn_) {
        out_ << "\n";
        drawn_ = false;
    }
}

// Collects samples in 4096-sample blocks. For a mono file frames and samples coincide, so the
// block size is a sample count.
std::vector<float> readMono16kAudio(const std::string& path)
{
    SF_INFO info {};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (file == nullptr) {
        // sf_strerror(nullptr) reports the error of the last failed sf_open.
        throw std::runtime_error(path + ": cannot open audio: " + sf_strerror(nullptr));
    }
    if (info.samplerate != 16000 || info.channels != 1) {
        sf_close(file);
        throw std::runtime_error(path + ": audio is " + std::to_string(info.samplerate) + " Hz with " + std::to_string(info.channels)
            + " channel(s); probe needs 16000 Hz mono");
    }
    std::vector<float> samples;
    float block[4096];
    for (;;) {
        const sf_count_t read = sf_read_float(file, block, 4096);
        // Zero or less ends the loop whether the file ended or a read failed, so sf_error is
        // checked afterwards to tell the two apart.
        if (read <= 0) {
            break;
        }
        samples.insert(samples.end(), block, block + read);
    }
    const int error = sf_error(file);
    sf_close(file);
    if (error != SF_ERR_NO_ERROR) {
        throw std::runtime_error(path + ": cannot read audio: " + sf_error_number(error));
    }
    return samples;
}

// Every command validates its own argument shape before doing any work.
int runModelTool(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err, bool terminal)
{
    try {
        if (arguments.empty()) {
            throw UsageError("no command given");
        }
        const auto& command = arguments[0];
        if (command == "import") {
            const auto parsed = parse(arguments, 1, { "--kv-cache-length", "--decoder-weights" });
            if (parsed.positional.size() != 2) {
                throw UsageError("import needs <hf-checkpoint-dir> <model-dir>");
            }
            auralis::runtime::ImportOptions options;
            // kvCacheLength is set only when the option is given; otherwise ImportOptions keeps
            // its own value. "default" sets eightBitDecoder to false explicitly.
            if (const auto* length = parsed.option("--kv-cache-length")) {
                options.kvCacheLength = parseInt(*length, "--kv-cache-length");
            }
            // int8: the decoder asks for 8-bit weights wherever the fast path runs.
            if (const auto* weights = parsed.option("--decoder-weights")) {
                if (*weights != "int8" && *weights != "default") {
                    throw UsageError("--decoder-weights must be int8 or default, got \"" + *weights + "\"");
                }
                options.eightBitDecoder = *weights == "int8";
            }
            const auto summary = auralis::runtime::importCheckpoint(parsed.positional[0], parsed.positional[1], options);
            out << "Imported a Whisper model (d_model " << summary.dModel << ", " << summary.encoderLayers << "+"
                << summary.decoderLayers << " layers, " << summary.nMels << " mels, vocabulary " << summary.vocabSize << ", "
                << summary.weightType << " weights, " << summary.alignmentHeads << " alignment heads) into "
                << parsed.positional[1] << "\n";
            return 0;
        }
        if (command == "download") {
            const auto parsed = parse(arguments, 1, {});
            // download takes no options, so any "--" argument here is a usage error.
            if (parsed.positional.empty() || parsed.positional.size() > 2) {
                throw UsageError("download needs <name> [<model-dir>]");
            }
            return download(parsed.positional, out, err, terminal);
        }
        if (command == "list") {
            // list checks the raw argument count, so an option or a stray word after it is a usage
            // error.
            if (arguments.size() != 1) {
                throw UsageError("list takes no arguments");
            }
            return list(out);
        }
        if (command == "describe") {
            const auto parsed = parse(arguments, 1, {});
            if (parsed.positional.size() != 1) {
                throw UsageError("describe needs <model-dir>");
            }
            out << auralis::runtime::describeModelFolder(parsed.positional[0]);
            return 0;
        }
        if (command == "probe") {
            const auto parsed = parse(arguments, 1, { "--tokens", "--out", "--threads", "--compute-units" });
            if (parsed.positional.size() != 2) {
                throw UsageError("probe needs <model-dir> <audio>");
            }
            const auto* outDir = parsed.option("--out");
            if (outDir == nullptr) {
                throw UsageError("probe needs --out <dir>");
            }
            // These are the token ids used when --tokens is absent; --tokens replaces the list
            // entirely.
            std::vector<std::int32_t> tokens { 50258, 50259, 50359, 50364 };
            if (const auto* list = parsed.option("--tokens")) {
                tokens = parseTokens(*list);
            }
            auralis::runtime::ModelConfiguration configuration;
            if (const auto* threads = parsed.option("--threads")) {
                configuration.threadCount = parseInt(*threads, "--threads");
            }
            if (const auto* units = parsed.option("--compute-units")) {
                // An empty result means the runtime does not recognise the name.
                const auto chosen = auralis::runtime::computeUnitsFromString(*units);
                if (!chosen) {
                    throw UsageError("--compute-units must be cpuOnly, cpuAndGPU, cpuAndNeuralEngine or all, got \"" + *units + "\"");
                }
                configuration.computeUnits = *chosen;
            }
            // The audio is read before probeModelFolder runs, so a wrong format fails before the
            // model is touched.
            const auto samples = readMono16kAudio(parsed.positional[1]);
            const auto result = auralis::runtime::probeModelFolder(parsed.positional[0], samples, tokens, configuration);
            auralis::runtime::writeProbeResult(result, *outDir);
            // The step count reported is the number of token ids.
            out << "Wrote mel.npy, encoder_output.npy and logits.npy (" << tokens.size() << " steps, compute units "
                << auralis::runtime::toString(configuration.computeUnits) << ") to " << *outDir << "\n";
            return 0;
        }
        throw UsageError("unknown command \"" + command + "\"");
    } catch (const UsageError& error) {
        err << "hushnote-model: " << error.what() << "\n" << kUsage;
        return 2;
    } catch (const hushnote::Error& error) {
        err << "hushnote-model: " << error.description() << "\n";
        return 1;
    } catch (const std::exception& error) {
        err << "hushnote-model: " << error.what() << "\n";
        return 1;
    }
}

} // namespace hushnote::tools
