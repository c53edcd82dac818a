// Failure values of the pipeline stages and the internal-error exception.
// Stage failures travel as values; internal errors are thrown and caught only at the boundary.
// Shared by the module and the engine: a change here must pass both the module's suite and the
// engine agreement test.
#pragma once

#include <source_location>
#include <stdexcept>
#include <string>

namespace mutcontextor {

// The five ways a stage can fail. Each is raised to Python as OSError(message).
enum class StageFailure {
    vcf_open,
    vcf_read,
    bytes_open,
    bytes_seek,
    bytes_read,
};

constexpr const char* stage_failure_message(StageFailure failure) noexcept {
    switch (failure) {
        case StageFailure::vcf_open: return "Failed to open the VCF file";
        case StageFailure::vcf_read: return "Error reading line from the VCF file";
        case StageFailure::bytes_open: return "Failed to open the bytes file";
        case StageFailure::bytes_seek: return "Error seeking to the specified position";
        case StageFailure::bytes_read: return "Error reading data from the file";
    }
    return "unknown failure";
}

// A failure that no stage reports as a value: a malformed position on a kept line, a failed
// write of the progress line, a broken invariant. It carries the place where it was found.
class InternalError : public std::runtime_error {
public:
    explicit InternalError(const std::string& message,
                           std::source_location where = std::source_location::current())
        : std::runtime_error(message), where_(where) {}

    const std::source_location& where() const noexcept { return where_; }

private:
    std::source_location where_;
};

}  // namespace mutcontextor
