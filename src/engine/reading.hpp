// Reading the variant files: the run's pieces of work planned (byte ranges of a file, or a whole
// stream), and each piece read into records by the line readers.
#pragma once

#include <optional>
#include <vector>

#include "core/file_descriptor.hpp"
#include "engine/variant_lines.hpp"
#include "engine/vocabulary.hpp"

namespace mutcontextor::engine {

// A piece of work for the readers: one byte range, or a whole stream.
struct Job {
    std::size_t source;
    ChunkRange range;
    bool stream;
};

struct ReadOutcome {
    ParsedPiece piece;
    std::optional<RunFailure> failure;
};

// Plans the pieces of work. A stream (a pipe, standard input, a gzip file) stays open in
// `streams` for its reader: a FIFO opened twice could lose what its writer sent in between.
std::optional<RunFailure> plan_jobs(const Request& request, std::vector<Job>& jobs,
                                    std::vector<FileDescriptor>& streams);

// Reads one piece of work into `outcome`. `text` is the reading thread's buffer, kept from job to job: its pages, once touched, serve
// every later piece, where a fresh buffer per piece would fault in and clear them again.
void read_job(const Request& request, const ReadingContext& context, const Job& job, FileDescriptor& stream,
              Progress& progress, TextBuffer& text, ReadOutcome& outcome);

}  // namespace mutcontextor::engine
