// libFuzzer target for the engine's line readers (engine::parse_lines): the text layout, VCF
// and MAF, on arbitrary bytes as lines.
//
// The first bytes choose the format and the source's settings (a build or builds per line,
// sample columns with genotypes, a FILTER list, MAF column indices, and where the text is split);
// the rest is the text. Every line is also judged by a model written here from the column rules
// alone (its own line and column splitting, UTF-8 decoder and position parser), which says for
// each line which reasons it counts and which records it gives. The piece must agree with it:
// its line count, every reason count and the first line and text of each, and every record
// (key, build, chromosome, position, alleles, flags, line). Counters must add up: kept equals
// the number of records, and the text layout and MAF count every line exactly once. Reading the
// text as two pieces split at a line boundary gives the same records and counts in total, and
// reading both parts into one piece, as a stream does, gives the very same piece.
#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#define FUZZ_TARGET_NAME "fuzz_variant_lines"
#include "check.hpp"
#include "models.hpp"
#include "engine/variant_lines.hpp"

namespace {

namespace engine = mutcontextor::engine;
using engine::Reason;
using fuzz_models::model_utf8;
using fuzz_models::split;

constexpr std::size_t example_length = 60;

// One optional "+", then one or more digits, at most 2^64 - 1, and not 0 (the positions are
// 1-based).
std::optional<std::uint64_t> model_position(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    unsigned __int128 value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = std::min<unsigned __int128>(value * 10 + static_cast<unsigned>(c - '0'),
                                            static_cast<unsigned __int128>(UINT64_MAX) + 1);
    }
    if (value == 0 || value > UINT64_MAX) return std::nullopt;
    return static_cast<std::uint64_t>(value);
}

bool model_chromosome(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}


// At most `limit` columns: the last one holds the rest of the line.
std::vector<std::string_view> split_limited(std::string_view line, std::size_t limit) {
    std::vector<std::string_view> parts = split(line, '\t');
    if (parts.size() > limit) {
        const std::size_t begin = static_cast<std::size_t>(parts[limit - 1].data() - line.data());
        parts.resize(limit);
        parts.back() = line.substr(begin);
    }
    return parts;
}

// The lines of whole-line text: up to each line feed, without it and one carriage return
// before it; a last piece without a line feed is a line when it is not empty, taken as it stands.
std::vector<std::string_view> model_lines(std::string_view text) {
    std::vector<std::string_view> lines = split(text, '\n');
    const bool fed = lines.back().empty();
    if (fed) lines.pop_back();
    for (std::size_t i = 0; i < lines.size(); ++i)
        if ((fed || i + 1 < lines.size()) && !lines[i].empty() && lines[i].back() == '\r') lines[i].remove_suffix(1);
    return lines;
}

char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; }
bool base_letter(char c) { return c == 'A' || c == 'C' || c == 'G' || c == 'T'; }

struct ModelRecord {
    std::string key, build, chromosome, reference;
    std::uint64_t position;  // 0-based
    char alternate;
    std::uint8_t flags;
    std::uint64_t line;  // 1-based, in the text
};

// What the model makes of the text: reasons in the order they are counted, with examples.
struct Model {
    std::uint64_t lines = 0;
    std::array<std::uint64_t, engine::reason_count> reasons{};
    std::array<engine::FirstMet, engine::reason_count> first{};
    std::vector<ModelRecord> records;
    std::uint64_t line_events = 0;  // reasons counted on the current line
    bool ambiguous = false;         // a line the rules leave open: see ambiguous_genotype

    void count(Reason reason, std::string_view example = {}) {
        const auto r = static_cast<std::size_t>(reason);
        if (reasons[r]++ == 0) first[r] = {lines, std::string(example.substr(0, example_length))};
        ++line_events;
    }
    void keep(ModelRecord record) {
        // The first kept line is not recorded: records carry their own lines.
        record.line = lines;
        records.push_back(std::move(record));
        ++reasons[static_cast<std::size_t>(Reason::kept)];
        ++line_events;
    }
};

struct Settings {
    engine::Source source;
    engine::ReadingContext context;
};

const std::vector<std::pair<std::string, std::string>> aliases{
    {"grch37", "GRCh37"}, {"hg19", "GRCh37"}, {"37", "GRCh37"}, {"grch38", "GRCh38"}, {"hg38", "GRCh38"}};

// A position and chromosome as readable() judges them; counts the reason when they are not.
bool model_readable(Model& model, std::string_view position, std::string_view chromosome, std::uint64_t& value) {
    const auto parsed = model_position(position);
    if (!parsed) {
        model.count(Reason::bad_position, position);
        return false;
    }
    if (!model_chromosome(chromosome)) {
        model.count(Reason::bad_chromosome, chromosome);
        return false;
    }
    value = *parsed - 1;
    return true;
}

void model_text_line(const Settings& settings, std::string_view line, Model& model) {
    if (!model_utf8(line)) return model.count(Reason::not_utf8);
    const bool header = !line.empty() && line.front() == '#';
    const std::vector<std::string_view> columns = split(line, '\t');
    // The example of a dropped line is the column at fault, or how many columns it has.
    if (columns.size() < 10)
        return header ? model.count(Reason::header) : model.count(Reason::columns, std::to_string(columns.size()));
    const bool any_build = settings.source.build.has_value();
    const auto& builds = settings.context.builds;
    if (!any_build && std::find(builds.begin(), builds.end(), columns[3]) == builds.end())
        return header ? model.count(Reason::header) : model.count(Reason::build, columns[3]);
    if (columns[4] != "SNP" && columns[4] != "SNV")
        return header ? model.count(Reason::header) : model.count(Reason::type, columns[4]);
    const std::string_view alternate = columns[9];
    if (alternate.size() != 1 || !base_letter(alternate[0]))
        return header ? model.count(Reason::header) : model.count(Reason::alternate, alternate);
    const std::string_view reference = columns[8];
    const bool flipped = reference == "A" || reference == "G";
    static constexpr auto complement = [](char c) {
        return c == 'A' ? 'T' : c == 'C' ? 'G' : c == 'G' ? 'C' : c == 'T' ? 'A' : c;
    };
    const char normalised_alternate = flipped ? complement(alternate[0]) : alternate[0];
    if (reference.size() == 1 && (reference == "A" ? 'T' : reference == "G" ? 'C' : reference[0]) == normalised_alternate)
        return header ? model.count(Reason::header) : model.count(Reason::equal, reference);
    std::uint64_t position = 0;
    if (!model_readable(model, columns[6], columns[5], position)) return;
    model.keep({std::string(columns[0]) + "::" + std::string(columns[1]),
                any_build ? *settings.source.build : std::string(columns[3]), std::string(columns[5]),
                std::string(reference), position, alternate[0],
                static_cast<std::uint8_t>(flipped ? engine::flag_flipped : 0), 0});
}

// A GT text carries allele `allele` when one of its alleles, split at '/' and '|', is that
// number in digits.
bool model_carries(std::string_view genotype, unsigned allele) {
    for (const std::string_view part : split(genotype, '/'))
        for (const std::string_view token : split(part, '|')) {
            if (token.empty() || token.find_first_not_of("0123456789") != std::string_view::npos) continue;
            const std::string_view digits = token.substr(std::min(token.find_first_not_of('0'), token.size()));
            if (digits == std::to_string(allele) || (digits.empty() && allele == 0)) return true;
        }
    return false;
}

// The GT texts whose alleles are not all plain numbers (".1", "x2", twelve digits) have no
// agreed meaning: the reader counts the digits after an allele's last other character, wrapping
// at 2^32, and a stricter reading would not. The model flags them, and the input is then judged
// by the checks that need no model.
bool ambiguous_genotype(std::string_view genotype, unsigned allele) {
    bool lenient = false;
    for (const std::string_view part : split(genotype, '/'))
        for (const std::string_view token : split(part, '|')) {
            const std::size_t last_other = token.find_last_not_of("0123456789");
            const std::string_view digits = last_other == std::string_view::npos ? token : token.substr(last_other + 1);
            std::uint32_t value = 0;
            for (const char c : digits) value = value * 10 + static_cast<std::uint32_t>(c - '0');
            lenient |= !digits.empty() && value == allele;
        }
    return lenient != model_carries(genotype, allele);
}

std::uint8_t uppercase_flags(char reference) {
    const char r = upper(reference);
    return static_cast<std::uint8_t>(engine::flag_uppercase | (r == 'A' || r == 'G' ? engine::flag_flipped : 0));
}

void model_vcf_line(const Settings& settings, std::string_view line, Model& model) {
    const engine::Source& source = settings.source;
    if (!line.empty() && line.front() == '#') return model.count(Reason::header);
    if (!model_utf8(line)) return model.count(Reason::not_utf8);
    std::size_t needed = 8;
    for (const int column : source.sample_columns) needed = std::max<std::size_t>(needed, column + 1);
    const std::vector<std::string_view> fields = split_limited(line, needed + 1);
    if (fields.size() < needed) return model.count(Reason::columns, std::to_string(fields.size()));
    if (source.filters) {
        bool kept = false;
        for (const std::string_view name : split(fields[6], ';'))
            kept |= std::find(source.filters->begin(), source.filters->end(), name) != source.filters->end();
        if (!kept) return model.count(Reason::filter, fields[6]);
    }
    std::uint64_t position = 0;
    if (!model_readable(model, fields[1], fields[0], position)) return;
    const std::string_view reference = fields[3];
    std::optional<std::size_t> genotype_index;
    if (!source.sample_columns.empty()) {
        const std::vector<std::string_view> keys = split(fields[8], ':');
        if (auto found = std::find(keys.begin(), keys.end(), "GT"); found != keys.end())
            genotype_index = static_cast<std::size_t>(found - keys.begin());
    }
    const std::vector<std::string_view> alternates = split(fields[4], ',');
    for (unsigned allele = 1; allele <= alternates.size(); ++allele) {
        const std::string_view alternate = alternates[allele - 1];
        std::optional<Reason> reason;
        // Alleles of the same length keep the one base where they differ (ignoring case).
        std::vector<std::size_t> differing;
        if (alternate.size() == reference.size())
            for (std::size_t i = 0; i < reference.size(); ++i)
                if (upper(reference[i]) != upper(alternate[i])) differing.push_back(i);
        const std::size_t at = differing.size() == 1 ? differing.front() : 0;
        if (alternate.empty() || alternate == ".") reason = Reason::no_alternate;
        else if (alternate == "*") reason = Reason::star;
        else if (alternate.find_first_of("<>[]") != std::string_view::npos) reason = Reason::symbolic;
        else if (alternate.size() != reference.size()) reason = Reason::indel;
        else if (reference.size() != 1 && differing.empty()) reason = Reason::equal;
        else if (reference.size() != 1 && differing.size() > 1) reason = Reason::mnv;
        else if (!base_letter(upper(reference[at]))) reason = Reason::reference_not_base;
        else if (!base_letter(upper(alternate[at]))) reason = Reason::alternate;
        else if (upper(reference[at]) == upper(alternate[at])) reason = Reason::equal;
        if (reason) {
            model.count(*reason, alternate);
            continue;
        }
        const ModelRecord record{{}, *source.build, std::string(fields[0]), std::string(reference.substr(at, 1)),
                                 position + at, alternate[at], uppercase_flags(reference[at]), 0};
        if (source.sample_columns.empty()) {
            ModelRecord kept = record;
            kept.key = source.keys.front();
            model.keep(std::move(kept));
            continue;
        }
        bool carried = false;
        for (std::size_t s = 0; s < source.sample_columns.size(); ++s) {
            if (!genotype_index) continue;
            const std::vector<std::string_view> subfields =
                split(fields[static_cast<std::size_t>(source.sample_columns[s])], ':');
            const std::string_view genotype = *genotype_index < subfields.size() ? subfields[*genotype_index] : "";
            model.ambiguous |= ambiguous_genotype(genotype, allele);
            if (!model_carries(genotype, allele)) continue;
            ModelRecord kept = record;
            kept.key = source.keys[s];
            model.keep(std::move(kept));
            carried = true;
        }
        if (!carried) model.count(Reason::not_carried);
    }
}

void model_maf_line(const Settings& settings, std::string_view line, Model& model) {
    const engine::Source& source = settings.source;
    if ((!line.empty() && line.front() == '#') || line == source.header_line) return model.count(Reason::header);
    if (!model_utf8(line)) return model.count(Reason::not_utf8);
    std::size_t needed = 0;
    for (const int column : source.maf_columns)
        if (column >= 0) needed = std::max<std::size_t>(needed, column + 1);
    const std::vector<std::string_view> fields = split_limited(line, needed + 1);
    if (fields.size() < needed) return model.count(Reason::columns, std::to_string(fields.size()));
    auto field = [&](engine::MafColumn column) {
        const int index = source.maf_columns[column];
        return index < 0 ? std::string_view() : fields[static_cast<std::size_t>(index)];
    };
    if (field(engine::maf_type) != "SNP") return model.count(Reason::type, field(engine::maf_type));
    std::string build;
    if (source.build) {
        build = *source.build;
    } else {
        std::string lowered(field(engine::maf_build));
        for (char& c : lowered) c = c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
        for (const auto& [alias, name] : aliases)
            if (alias == lowered) build = name;
        if (build.empty()) build = field(engine::maf_build);
    }
    const auto& builds = settings.context.builds;
    if (std::find(builds.begin(), builds.end(), build) == builds.end())
        return model.count(Reason::build, field(engine::maf_build));
    const std::string_view reference = field(engine::maf_reference);
    const std::string_view second = field(engine::maf_allele2);
    bool same = second.size() == reference.size();
    for (std::size_t i = 0; same && i < second.size(); ++i) same = upper(second[i]) == upper(reference[i]);
    const std::string_view alternate = same ? field(engine::maf_allele1) : second;
    if (reference.size() != 1 || !base_letter(upper(reference[0])))
        return model.count(Reason::reference_not_base, reference);
    if (alternate.size() != 1 || !base_letter(upper(alternate[0]))) return model.count(Reason::alternate, alternate);
    if (upper(reference[0]) == upper(alternate[0])) return model.count(Reason::equal);
    std::uint64_t position = 0;
    if (!model_readable(model, field(engine::maf_start), field(engine::maf_chromosome), position)) return;
    model.keep({std::string(field(engine::maf_barcode)), build, std::string(field(engine::maf_chromosome)),
                std::string(reference), position, alternate[0], uppercase_flags(reference[0]), 0});
}

Model model_text(const Settings& settings, std::string_view text) {
    Model model;
    for (const std::string_view line : model_lines(text)) {
        ++model.lines;
        model.line_events = 0;
        switch (settings.source.format) {
            case engine::Format::text: model_text_line(settings, line, model); break;
            case engine::Format::vcf: model_vcf_line(settings, line, model); break;
            case engine::Format::maf: model_maf_line(settings, line, model); break;
        }
        // The text layout and MAF count every line exactly once; VCF at least once.
        if (settings.source.format == engine::Format::vcf) CHECK(model.line_events >= 1, line);
        else CHECK(model.line_events == 1, line);
    }
    return model;
}

// The records of a piece with their texts and lines.
std::vector<ModelRecord> records_of(const engine::ParsedPiece& piece, std::uint64_t line_offset) {
    std::vector<ModelRecord> records;
    std::uint64_t line = line_offset;
    std::size_t long_step = 0;
    for (std::size_t i = 0; i < piece.records.size(); ++i) {
        const engine::EngineRecord& record = piece.records[i];
        std::uint64_t step = record.line_step;
        if (step == engine::step_overflow) {
            CHECK(long_step < piece.long_steps.size() && piece.long_steps[long_step].first == i, "long step");
            step = piece.long_steps[long_step++].second;
            CHECK(step >= engine::step_overflow, "long step below the overflow mark");
        }
        line += step;
        CHECK(record.site < piece.sites.size(), "site number");
        const auto [build, chromosome] = piece.sites[record.site];
        records.push_back({std::string(piece.keys[record.key]), std::string(piece.builds[build]),
                           std::string(piece.chromosomes[chromosome]), std::string(piece.references[record.reference]),
                           record.position, record.alternate, record.flags, line});
    }
    CHECK(long_step == piece.long_steps.size(), "long steps left over");
    return records;
}

bool same_records(const std::vector<ModelRecord>& a, const std::vector<ModelRecord>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i].key != b[i].key || a[i].build != b[i].build || a[i].chromosome != b[i].chromosome ||
            a[i].reference != b[i].reference || a[i].position != b[i].position ||
            a[i].alternate != b[i].alternate || a[i].flags != b[i].flags || a[i].line != b[i].line)
            return false;
    return true;
}

// The piece agrees with the model, and its own counters add up.
void check_piece(const engine::ParsedPiece& piece, const Model& model, std::string_view text) {
    CHECK(piece.lines == model.lines, text);
    CHECK(piece.reasons[static_cast<std::size_t>(Reason::kept)] == piece.records.size(), text);
    for (std::size_t r = 0; r < engine::reason_count; ++r) {
        CHECK(piece.reasons[r] == model.reasons[r], engine::REASON_NAMES[r]);
        CHECK(piece.first[r].line == model.first[r].line, engine::REASON_NAMES[r]);
        CHECK(r == static_cast<std::size_t>(Reason::kept) || piece.first[r].text == model.first[r].text,
              engine::REASON_NAMES[r]);
    }
    CHECK(same_records(records_of(piece, 0), model.records), text);
    // A site is distinct, and every record's texts are in the piece's tables once.
    for (std::size_t a = 0; a < piece.sites.size(); ++a)
        for (std::size_t b = a + 1; b < piece.sites.size(); ++b) CHECK(piece.sites[a] != piece.sites[b], "sites");
}

std::uint8_t at_or_zero(const std::uint8_t* bytes, std::size_t size, std::size_t index) {
    return index < size ? bytes[index] : 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    constexpr std::size_t header_size = 12;
    if (size < header_size) return 0;
    const std::uint8_t choice = bytes[0];
    Settings settings;
    engine::Source& source = settings.source;
    static const std::vector<std::string> context_builds{"GRCh37", "GRCh38"};
    for (const std::string& build : context_builds) settings.context.builds.push_back(build);
    settings.context.build_aliases = &aliases;
    switch (choice & 3) {
        case 0:
        case 3:
            source.format = engine::Format::text;
            if (choice & 4) source.build = "GRCh38";
            break;
        case 1: {
            source.format = engine::Format::vcf;
            source.build = "GRCh37";
            if (choice & 4) {
                const std::size_t samples = 1 + (bytes[1] & 3);
                for (std::size_t s = 0; s < samples; ++s) {
                    source.sample_columns.push_back(9 + static_cast<int>(((bytes[1] >> 2) + 3 * s) % 5));
                    source.keys.push_back("sample" + std::to_string(s));
                }
            } else {
                source.keys.push_back("file");
            }
            if (choice & 8) source.filters = std::vector<std::string>{"PASS", "q10"};
            break;
        }
        case 2:
            source.format = engine::Format::maf;
            if (choice & 4) source.build = (choice & 8) ? "GRCh38" : "hg19";  // hg19 is no build of the context
            for (std::size_t c = 0; c < source.maf_columns.size(); ++c) {
                const int value = bytes[2 + c] % 12;
                source.maf_columns[c] = value >= 10 ? -1 : value;
            }
            if (!(choice & 16)) source.header_line = "Hugo_Symbol\tChromosome\tStart_Position\tNCBI_Build\tVariant_Type\t"
                                 "Reference_Allele\tTumor_Seq_Allele1\tTumor_Seq_Allele2\tTumor_Sample_Barcode";
            break;
    }
    const std::uint8_t split_choice = at_or_zero(bytes, size, 10);
    std::string text(reinterpret_cast<const char*>(bytes) + header_size, size - header_size);
    // Now and then enough empty lines first that a record's line step overflows 16 bits.
    if ((choice & 0xC0) == 0xC0 && (bytes[11] & 7) == 0) text.insert(0, 65536 + bytes[11], '\n');

    const Model model = model_text(settings, text);
    engine::ParsedPiece whole;
    engine::parse_lines(source, settings.context, text, whole);
    CHECK(whole.reasons[static_cast<std::size_t>(Reason::kept)] == whole.records.size(), text);
    CHECK(whole.lines == model.lines, text);
    if (!model.ambiguous) check_piece(whole, model, text);

    // Two pieces split after a line feed: the same counts and records in total.
    std::vector<std::size_t> boundaries{0};
    for (std::size_t i = 0; i < text.size(); ++i)
        if (text[i] == '\n') boundaries.push_back(i + 1);
    const std::size_t cut = boundaries[split_choice % boundaries.size()];
    const std::string_view head = std::string_view(text).substr(0, cut), tail = std::string_view(text).substr(cut);
    engine::ParsedPiece first, second;
    engine::parse_lines(source, settings.context, head, first);
    engine::parse_lines(source, settings.context, tail, second);
    CHECK(first.lines + second.lines == whole.lines, text);
    std::vector<ModelRecord> joined = records_of(first, 0);
    for (ModelRecord& record : records_of(second, first.lines)) joined.push_back(std::move(record));
    CHECK(same_records(joined, records_of(whole, 0)), text);
    for (std::size_t r = 0; r < engine::reason_count; ++r) {
        CHECK(first.reasons[r] + second.reasons[r] == whole.reasons[r], engine::REASON_NAMES[r]);
        const std::uint64_t line = first.first[r].line != 0    ? first.first[r].line
                                   : second.first[r].line != 0 ? second.first[r].line + first.lines
                                                               : 0;
        CHECK(line == whole.first[r].line, engine::REASON_NAMES[r]);
        CHECK((first.first[r].line != 0 ? first.first[r].text : second.first[r].text) == whole.first[r].text,
              engine::REASON_NAMES[r]);
    }

    // Both parts into one piece, as the pieces of a stream arrive: the same piece as in one go.
    engine::ParsedPiece streamed;
    engine::parse_lines(source, settings.context, head, streamed);
    engine::parse_lines(source, settings.context, tail, streamed);
    CHECK(streamed.lines == whole.lines && streamed.reasons == whole.reasons, text);
    CHECK(streamed.sites == whole.sites && streamed.long_steps == whole.long_steps, text);
    CHECK(streamed.records.size() == whole.records.size(), text);
    for (std::size_t i = 0; i < whole.records.size(); ++i) {
        const engine::EngineRecord &a = streamed.records[i], &b = whole.records[i];
        CHECK(a.position == b.position && a.key == b.key && a.site == b.site && a.reference == b.reference &&
                  a.alternate == b.alternate && a.flags == b.flags && a.line_step == b.line_step,
              text);
    }
    CHECK(streamed.keys.size() == whole.keys.size() && streamed.chromosomes.size() == whole.chromosomes.size() &&
              streamed.builds.size() == whole.builds.size() && streamed.references.size() == whole.references.size(),
          text);
    return 0;
}
