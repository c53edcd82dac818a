// The engine's line readers: the text layout, VCF and MAF.
#include "engine/variant_lines.hpp"

#include <algorithm>
#include <charconv>

#include "core/byte_compare.hpp"
#include "core/strand.hpp"
#include "core/text_layout.hpp"
#include "engine/alleles.hpp"
#include "engine/kind_scan.hpp"

namespace mutcontextor::engine {

namespace {

// The length in bytes at which `count` cuts the example it stores for a reason, so a long allele
// or field takes little room in the piece.
constexpr std::size_t example_length = 60;

// Takes upper-case letters only, so callers pass a character through `upper` first; 'N', '-' and
// '\0' are refused.
bool is_base_letter(char c) noexcept { return c == 'A' || c == 'C' || c == 'G' || c == 'T'; }

// REF and ALT of the same length, more than one base: kept when they differ (in either case) at
// exactly one base, whose place goes to `offset`; equal when they differ nowhere; else a
// multi-base substitution.
Reason single_difference(std::string_view reference, std::string_view alternate, std::size_t& offset) noexcept {
    std::size_t differing = 0;
    for (std::size_t i = 0; i < reference.size(); ++i) {
        if (upper(reference[i]) != upper(alternate[i])) {
            ++differing;
            offset = i;
        }
    }
    return differing == 1 ? Reason::kept : differing == 0 ? Reason::equal : Reason::mnv;
}

// Comparing lengths first keeps `b[i]` in range. Two empty texts count as the same, which lets the
// MAF reader fall back to the first allele when both the reference and the second allele are
// empty.
bool same_letters(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (upper(a[i]) != upper(b[i])) return false;
    return true;
}

// Splits a line at tabs into `fields`, at most `limit` of them (the last holds the rest).
void split_tabs(std::string_view line, std::vector<std::string_view>& fields, std::size_t limit) {
    fields.clear();
    std::size_t begin = 0;
    // The `+ 1` keeps one place for the rest of the line: with a limit of 3, "a\tb\tc\td" gives
    // "a", "b" and "c\td". Callers therefore ask for one field more than they read, so that the
    // last one they use ends at its own tab.
    while (fields.size() + 1 < limit) {
        const std::size_t tab = line.find('\t', begin);
        if (tab == std::string_view::npos) break;
        fields.push_back(std::string_view(line.data() + begin, tab - begin));
        begin = tab + 1;
    }
    // Runs for every line, so an empty line gives one empty field and a trailing tab gives an
    // empty last one. The fields are views into `line` and hold only as long as its text does.
    fields.push_back(line.substr(begin));
}

// Builds records of one piece, counting reasons against the piece's current line.
class PieceWriter {
public:
    // Keeps a reference to the piece, which must outlive the writer. The line number, tables and
    // counts live in the piece and carry on when a further writer is made for it; the remembered
    // ids below start afresh, which costs a lookup but gives the same ids.
    explicit PieceWriter(ParsedPiece& piece) : piece_(piece) {}

    // Must be called once at the start of each line, before any `count` or `push`: both read
    // `lines` as the number of the current line, and the steps between records are taken from it.
    std::uint64_t next_line() { return ++piece_.lines; }

    // The line number and example are stored when the reason's count goes from 0 to 1, so later
    // lines only add to the count. The example is copied, so callers may pass a temporary string.
    void count(Reason reason, std::string_view example = {}) {
        auto& first = piece_.first[static_cast<std::size_t>(reason)];
        if (piece_.reasons[static_cast<std::size_t>(reason)]++ == 0) {
            first.line = piece_.lines;
            first.text.assign(example.substr(0, example_length));
        }
    }

    // Checks the position and chromosome texts of a variant; counts the reason and returns false
    // when either cannot be read. Sets the 0-based position.
    bool readable(std::string_view position_text, std::string_view chromosome, std::uint64_t& position) {
        std::uint64_t value = 0;
        // Files count positions from 1, so 0 is refused here; taking 1 from it below would wrap
        // round to the largest 64-bit value. A text of "100" comes out as position 99.
        if (position_problem(position_text, value) != nullptr || value == 0) {
            count(Reason::bad_position, position_text);
            return false;
        }
        if (chromosome_name_problem(chromosome) != nullptr) {
            count(Reason::bad_chromosome, chromosome);
            return false;
        }
        position = value - 1;
        return true;
    }

    // Interned ids of the texts that repeat from line to line, answered from the last line's
    // when they are the same.
    TextId key(std::string_view text) { return recent(piece_.keys, text, last_key_); }
    // The joined text is compared in two parts with the last key, so a run of lines with the same
    // identifiers builds no string. It shares `last_key_` with `key`.
    TextId joined_key(std::string_view first, std::string_view second) {
        if (last_key_ == TextTable::no_text || !piece_.keys.equals_joined(last_key_, first, "::", second))
            last_key_ = piece_.keys.intern_joined(first, "::", second);
        return last_key_;
    }

    std::uint32_t site(std::string_view build, std::string_view chromosome) {
        // The ids are copied first because `recent` overwrites `last_build_` and
        // `last_chromosome_`. While neither changes, the last site is returned without a search in
        // the piece's map. On the first call both copies are `no_text`, so the site is looked up
        // then.
        const TextId previous_build = last_build_, previous_chromosome = last_chromosome_;
        const TextId build_id = recent(piece_.builds, build, last_build_);
        const TextId chromosome_id = recent(piece_.chromosomes, chromosome, last_chromosome_);
        if (build_id != previous_build || chromosome_id != previous_chromosome)
            last_site_ = piece_.site_of(build_id, chromosome_id);
        return last_site_;
    }

    // Writes a substitution record, with `position` counted from 0. One-letter references go
    // through the small table of letters rather than being hashed for each record; longer texts
    // are interned whole.
    void emit(std::uint64_t position, TextId key, std::uint32_t site, std::string_view reference, char alternate,
              std::uint8_t flags) {
        const TextId reference_id = reference.size() == 1 ? single_letter(reference[0])
                                                          : piece_.references.intern(reference);
        push(position, key, site, reference_id, alternate, flags);
    }

    // A doublet or indel: both alleles in one text of the piece's references, the kind in the
    // alternate (see kind_scan.hpp). SBS records stay one letter each.
    void emit_alleles(std::uint64_t position, TextId key, std::uint32_t site, std::string_view reference,
                      std::string_view alternate, char kind) {
        const TextId alleles = piece_.references.intern_joined(reference, std::string_view(&allele_separator, 1),
                                                               alternate);
        push(position, key, site, alleles, kind, flag_uppercase | flag_alleles);
    }

private:
    void push(std::uint64_t position, TextId key, std::uint32_t site, TextId reference_id, char alternate,
              std::uint8_t flags) {
        const std::uint64_t step = piece_.lines - piece_.last_record_line;
        piece_.last_record_line = piece_.lines;
        std::uint16_t stored = static_cast<std::uint16_t>(step);
        // The sentinel itself counts as too long, so a stored `step_overflow` can only mean that
        // the true step is in `long_steps`. The entry is keyed by the index the record is about to
        // get, so it has to be made before the `push_back` below.
        if (step >= step_overflow) {
            stored = step_overflow;
            piece_.long_steps.emplace_back(piece_.records.size(), step);
        }
        piece_.records.push_back(EngineRecord{position, key, site, reference_id, alternate, flags, stored});
        // `site` must be an id that this piece's `site_of` gave, since it is used as an index
        // here. Kept is counted per record, not per line: a VCF line carried by three samples adds
        // 3.
        ++piece_.site_records[site];
        ++piece_.reasons[static_cast<std::size_t>(Reason::kept)];
    }

    static TextId recent(TextTable& table, std::string_view text, TextId& last) {
        // The test for `no_text` comes first because that value stands for no entry and cannot be
        // looked up in the table. Files often repeat a sample or chromosome over many lines, and
        // then one comparison of bytes replaces a hash lookup.
        if (last == TextTable::no_text || !same_bytes(table[last], text)) last = table.intern(text);
        return last;
    }

    TextId single_letter(char letter) {
        // The cast matters where `char` is signed: a byte of 0x80 or more would otherwise give a
        // negative index.
        TextId& id = single_letters_[static_cast<unsigned char>(letter)];
        if (id == TextTable::no_text) id = piece_.references.intern(std::string_view(&letter, 1));
        return id;
    }

    ParsedPiece& piece_;
    TextId last_key_ = TextTable::no_text;
    TextId last_build_ = TextTable::no_text;
    TextId last_chromosome_ = TextTable::no_text;
    std::uint32_t last_site_ = 0;
    // Filled with `no_text` explicitly, as that is the mark `single_letter` tests for a letter not
    // yet interned.
    std::array<TextId, 256> single_letters_ = [] {
        std::array<TextId, 256> ids;
        ids.fill(TextTable::no_text);
        return ids;
    }();
};

// Flags of a one-letter substitution compared in upper case.
std::uint8_t uppercase_flags(char reference) noexcept {
    // A purine reference is marked as flipped: 'g' gives both flags, 'C' only the upper-case one.
    const char r = upper(reference);
    return flag_uppercase | (r == 'A' || r == 'G' ? flag_flipped : 0);
}

// Field `n` (counted from 0) of `text` split at `separator`; empty when it has fewer fields.
std::string_view nth_field(std::string_view text, char separator, std::size_t n) noexcept {
    // Cuts off one field per turn, so for "0/1:35" field 1 is "35". When no separator is left,
    // `find` gives `npos` and the last `substr` returns all that remains.
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t at = text.find(separator);
        if (at == std::string_view::npos) return {};
        text.remove_prefix(at + 1);
    }
    return text.substr(0, text.find(separator));
}

// Column `n` of a text-layout line (counted from 0), for the example of a dropped line.
std::string_view column_text(std::string_view line, int n) noexcept {
    return nth_field(line, '\t', static_cast<std::size_t>(n));
}

// Leaves the choice of which lines are kept to `classify_vcf_line`, then turns the columns it
// filled into one record per line. The storage and the columns are declared outside the loop and
// reused from line to line.
void parse_text_lines(const Source& source, const ReadingContext& context, std::string_view text,
                      PieceWriter& writer) {
    std::string reference_storage;
    LineColumns columns;
    const bool any_build = source.build.has_value();
    for_each_line(text, [&](std::string_view line) {
        writer.next_line();
        // Tested before anything else, so a '#' line that is not UTF-8 is counted under this
        // reason; the VCF and MAF readers test for a header first.
        if (!is_valid_utf8(line)) return writer.count(Reason::not_utf8);
        const LineRule rule = classify_vcf_line(line, context.builds, reference_storage, columns, any_build);
        if (rule != LineRule::kept) {
            // A '#' line is looked at only once the rule has refused it, and is then counted as a
            // header whatever the rule's own reason was.
            if (!line.empty() && line.front() == '#') return writer.count(Reason::header);
            static constexpr std::array<Reason, 6> reasons{Reason::kept, Reason::columns, Reason::build,
                                                           Reason::type, Reason::alternate, Reason::equal};
            // The example of a line dropped for its columns is how many it has.
            static constexpr std::array<int, 6> shown{-1, -1, 3, 4, 9, 8};
            // Both tables are indexed by the value of `LineRule`, so their entries must stay in
            // the order of that enum. A line refused for its build shows column 3 and one refused
            // for its type column 4; -1 means there is no column to show, and `count` is used
            // instead.
            const int column = shown[static_cast<std::size_t>(rule)];
            std::string count;
            if (rule == LineRule::columns) count = std::to_string(std::count(line.begin(), line.end(), '\t') + 1);
            return writer.count(reasons[static_cast<std::size_t>(rule)],
                                column >= 0 ? column_text(line, column) : std::string_view(count));
        }
        std::uint64_t position = 0;
        if (!writer.readable(columns.position, columns.chromosome, position)) return;
        const TextId key = writer.joined_key(columns.first_identifier, columns.second_identifier);
        const std::uint32_t site = writer.site(any_build ? std::string_view(*source.build) : columns.build,
                                               columns.chromosome);
        writer.emit(position, key, site, columns.reference, columns.alternate, columns.flipped ? flag_flipped : 0);
    });
}

// True when the GT text of a sample lists allele number `allele` (1 for the first ALT): one of
// its '/'- or '|'-separated tokens is that number. A token with anything but digits ('.', '1x')
// names no allele.
bool genotype_carries(std::string_view genotype, unsigned allele) noexcept {
    // For allele 1, "0|1" matches at its second token, and "1/1" returns at its first, so a sample
    // with two copies still gives one record. `from_chars` must reach the end of the token, which
    // is what rejects "1x"; "." and an empty token fail to parse.
    for (;;) {
        const std::size_t separator = genotype.find_first_of("/|");
        const std::string_view token = genotype.substr(0, separator);
        unsigned value = 0;
        const auto [end, error] = std::from_chars(token.data(), token.data() + token.size(), value);
        if (error == std::errc() && end == token.data() + token.size() && !token.empty() && value == allele)
            return true;
        if (separator == std::string_view::npos) return false;
        genotype.remove_prefix(separator + 1);
    }
}

// The GT subfield of a sample column, given the index of GT among the FORMAT keys.
std::string_view genotype_of(std::string_view sample, std::size_t index) noexcept {
    return nth_field(sample, ':', index);
}

bool filter_kept(std::string_view filter, const std::vector<std::string>& kept) noexcept {
    // One matching name is enough: a FILTER of "q10;s50" is kept when the list holds "s50",
    // whatever else it names.
    for (;;) {
        const std::size_t semicolon = filter.find(';');
        const std::string_view name = filter.substr(0, semicolon);
        for (const std::string& wanted : kept)
            if (same_bytes(name, wanted)) return true;
        if (semicolon == std::string_view::npos) return false;
        filter.remove_prefix(semicolon + 1);
    }
}

void parse_vcf4_lines(const Source& source, const ReadingContext& context, std::string_view text,
                      PieceWriter& writer) {
    std::vector<std::string_view> fields;
    std::vector<TextId> keys;
    // The number of columns a line must have: up to the last sample asked for, or the eight fixed
    // VCF columns when there are no samples.
    const std::size_t needed = source.sample_columns.empty()
                                   ? 8
                                   : static_cast<std::size_t>(*std::max_element(source.sample_columns.begin(),
                                                                                source.sample_columns.end())) + 1;
    const std::string build = source.build.value_or("");
    for_each_line(text, [&](std::string_view line) {
        writer.next_line();
        if (!line.empty() && line.front() == '#') return writer.count(Reason::header);
        if (!is_valid_utf8(line)) return writer.count(Reason::not_utf8);
        split_tabs(line, fields, std::max<std::size_t>(needed, 8) + 1);
        // The split stops at one field more than is needed, so a line that fails here was split
        // completely and the number shown is its true count of columns.
        if (fields.size() < needed || fields.size() < 8)
            return writer.count(Reason::columns, std::to_string(fields.size()));
        if (source.filters && !filter_kept(fields[6], *source.filters)) return writer.count(Reason::filter, fields[6]);
        std::uint64_t position = 0;
        if (!writer.readable(fields[1], fields[0], position)) return;
        const std::string_view reference = fields[3];
        // The site is registered before the alleles are looked at, so a line whose alleles are all
        // dropped can leave a site with no records.
        const std::uint32_t site = writer.site(build, fields[0]);

        std::size_t genotype_index = 0;
        bool genotypes = !source.sample_columns.empty();
        if (genotypes) {
            // GT is the first FORMAT key by the format's rule; look for it anyway.
            std::string_view format = fields[8];
            bool found = false;
            for (std::size_t i = 0;; ++i) {
                const std::size_t colon = format.find(':');
                if (format.substr(0, colon) == "GT") {
                    genotype_index = i;
                    found = true;
                    break;
                }
                if (colon == std::string_view::npos) break;
                format.remove_prefix(colon + 1);
            }
            // With no GT key no genotype can be read: the loop over samples below skips each one,
            // and the allele is counted as not carried.
            if (!found) genotype_index = SIZE_MAX;
        }
        std::string_view alternates = fields[4];
        // `allele` goes up for dropped alternates too, because GT numbers them by their place in
        // ALT: in "A,*,G", G is allele 3. Each alternate is judged by itself, so one line can give
        // records and also count several reasons.
        for (unsigned allele = 1;; ++allele) {
            const std::size_t comma = alternates.find(',');
            const std::string_view alternate = alternates.substr(0, comma);
            Reason reason = Reason::kept;
            // The substitution's base: the only one where REF and ALT of the same length differ,
            // so that a single-base substitution written with padding (as in a record that also
            // holds an indel: REF CGC, ALT C,TGC) counts as the substitution it is.
            std::size_t offset = 0;
            // A doublet or indel kept for its catalogue: its kind, else 0.
            char kind = 0;
            // These forms are sorted out before the lengths are compared. Otherwise "*" or "<DEL>"
            // beside a longer or shorter REF would be taken for an indel by its length alone.
            if (alternate.empty() || alternate == ".") reason = Reason::no_alternate;
            else if (alternate == "*") reason = Reason::star;
            else if (alternate.find_first_of("<>[]") != std::string_view::npos) reason = Reason::symbolic;
            else if (alternate.size() != reference.size()) {
                reason = Reason::indel;
                if (context.indels) {
                    if (allele_shape(reference, alternate).shape == AlleleShape::complex) reason = Reason::complex;
                    else reason = Reason::kept, kind = kind_indel;
                }
            } else if (reference.size() > 1) {
                reason = single_difference(reference, alternate, offset);
                if (reason == Reason::mnv && context.doublets) {
                    const Shape shape = allele_shape(reference, alternate);
                    // A longer block that differs only by a doublet is narrowed to it. `offset`
                    // becomes the place of its first base, and the two-letter `substr` calls and
                    // the shifted position below rely on that.
                    if (shape.shape == AlleleShape::doublet) reason = Reason::kept, kind = kind_doublet, offset = shape.offset;
                }
            }
            const std::string_view base = reference.substr(offset, kind == kind_doublet ? 2 : 1);
            const char changed = alternate.empty() ? '\0' : alternate[offset];
            // Applies to single bases only; doublets and indels pass on without a check of their
            // letters here. The test for equal bases serves REF and ALT of one letter, as longer
            // pairs were compared in `single_difference`.
            if (reason == Reason::kept && kind == 0) {
                if (!is_base_letter(upper(base[0]))) reason = Reason::reference_not_base;
                else if (!is_base_letter(upper(changed))) reason = Reason::alternate;
                else if (upper(base[0]) == upper(changed)) reason = Reason::equal;
            }
            // An indel is written with its whole alleles at the line's own position, shared
            // leading base included. A doublet or padded substitution moves to the base that
            // changed: POS 100 with REF CGC and ALT CGT has offset 2 and is stored at position
            // 101, counted from 0.
            auto emit = [&](TextId key) {
                if (kind == kind_indel) writer.emit_alleles(position, key, site, reference, alternate, kind);
                else if (kind == kind_doublet)
                    writer.emit_alleles(position + offset, key, site, base, alternate.substr(offset, 2), kind);
                else writer.emit(position + offset, key, site, base, changed, uppercase_flags(base[0]));
            };
            if (reason != Reason::kept) {
                writer.count(reason, alternate);
            } else if (!genotypes) {
                emit(writer.key(source.keys.front()));
            } else {
                bool carried = false;
                // Gives one record for each chosen sample that carries the allele. `source.keys`
                // runs parallel to `sample_columns`, so index `s` must pick the same sample in
                // both; without samples the source's first key stands for the whole file.
                for (std::size_t s = 0; s < source.sample_columns.size(); ++s) {
                    const auto column = static_cast<std::size_t>(source.sample_columns[s]);
                    if (genotype_index == SIZE_MAX || column >= fields.size()) continue;
                    if (!genotype_carries(genotype_of(fields[column], genotype_index), allele)) continue;
                    emit(writer.key(source.keys[s]));
                    carried = true;
                }
                if (!carried) writer.count(Reason::not_carried);
            }
            if (comma == std::string_view::npos) break;
            alternates.remove_prefix(comma + 1);
        }
    });
}

// The build of a MAF row: the source's, or its NCBI_Build through the aliases.
std::string_view row_build(const Source& source, const ReadingContext& context, std::string_view text,
                           std::string& lowered) {
    // A build set for the source wins over the row's own text. Otherwise the text is put in lower
    // case and compared with the aliases, so an alias matches only if it is stored in lower case;
    // the build names themselves are compared exactly as written. An empty result tells the caller
    // to drop the row.
    if (source.build) return *source.build;
    lowered.assign(text);
    for (char& c : lowered) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    for (const auto& [alias, build] : *context.build_aliases)
        if (alias == lowered) return build;
    for (const std::string_view build : context.builds)
        if (build == text) return build;
    return {};
}

void parse_maf_lines(const Source& source, const ReadingContext& context, std::string_view text,
                     PieceWriter& writer) {
    std::vector<std::string_view> fields;
    std::size_t needed = 0;
    // A column the file lacks has a negative index and does not raise `needed`; `field` then gives
    // an empty text for it.
    for (const int column : source.maf_columns)
        if (column >= 0) needed = std::max(needed, static_cast<std::size_t>(column) + 1);
    // Indexes `fields` without a check of its own, so it may be called only after the line has
    // been found to have `needed` columns.
    auto field = [&](MafColumn column) {
        const int index = source.maf_columns[column];
        return index < 0 ? std::string_view() : fields[static_cast<std::size_t>(index)];
    };
    std::string lowered;
    for_each_line(text, [&](std::string_view line) {
        writer.next_line();
        // The column header is matched as a whole line, so a repeat of it further down, as in
        // joined files, is counted as a header too.
        if ((!line.empty() && line.front() == '#') || line == source.header_line) return writer.count(Reason::header);
        if (!is_valid_utf8(line)) return writer.count(Reason::not_utf8);
        split_tabs(line, fields, needed + 1);
        if (fields.size() < needed) return writer.count(Reason::columns, std::to_string(fields.size()));
        const std::string_view type = field(maf_type);
        // DNP, INS and DEL rows are taken only when the run asks for their kind; otherwise they
        // are dropped for their type, like any other type that is not SNP.
        const bool doublet = type == "DNP" && context.doublets;
        const bool indel = (type == "INS" || type == "DEL") && context.indels;
        if (type != "SNP" && !doublet && !indel) return writer.count(Reason::type, type);
        const std::string_view build = row_build(source, context, field(maf_build), lowered);
        // A build from the source or an alias may still be one this run does not use, so the
        // result is looked up in the run's builds as well.
        if (build.empty() || std::find(context.builds.begin(), context.builds.end(), build) == context.builds.end())
            return writer.count(Reason::build, field(maf_build));
        const std::string_view reference = field(maf_reference);
        const std::string_view second = field(maf_allele2);
        // The variant is the second allele unless it repeats the reference, in either case of
        // letters: reference C with alleles T and c gives T. When both repeat it, the alternate
        // equals the reference, and an SNP row is dropped as equal below.
        const std::string_view alternate = same_letters(second, reference) ? field(maf_allele1) : second;
        if (doublet || indel) {
            std::uint64_t position = 0;
            if (!writer.readable(field(maf_start), field(maf_chromosome), position)) return;
            // `readable` has made the position 0-based, and `maf_alleles` is given the start as
            // the file counts it, hence the `+ 1`. The record takes the position and alleles that
            // come back, not the row's own.
            const MafAlleles alleles = maf_alleles(type, position + 1, reference, alternate);
            if (doublet && (reference.size() != 2 || alternate.size() != 2)) return writer.count(Reason::mnv, alternate);
            // The shape is asked for only when bases remain on both sides; with one side empty the
            // row is a plain insertion or deletion.
            if (indel && !alleles.reference.empty() && !alleles.alternate.empty() &&
                allele_shape(alleles.reference, alleles.alternate).shape == AlleleShape::complex)
                return writer.count(Reason::complex, alternate);
            return writer.emit_alleles(alleles.position, writer.key(field(maf_barcode)),
                                       writer.site(build, field(maf_chromosome)), alleles.reference, alleles.alternate,
                                       doublet ? kind_doublet : kind_indel);
        }
        // For an SNP the alleles are tested before the position, so a row bad in both is counted
        // for its allele. A row counts one reason, and the order of the tests decides which.
        if (reference.size() != 1 || !is_base_letter(upper(reference[0])))
            return writer.count(Reason::reference_not_base, reference);
        if (alternate.size() != 1 || !is_base_letter(upper(alternate[0])))
            return writer.count(Reason::alternate, alternate);
        if (upper(reference[0]) == upper(alternate[0])) return writer.count(Reason::equal);
        std::uint64_t position = 0;
        if (!writer.readable(field(maf_start), field(maf_chromosome), position)) return;
        writer.emit(position, writer.key(field(maf_barcode)), writer.site(build, field(maf_chromosome)), reference,
                    alternate[0], uppercase_flags(reference[0]));
    });
}

}  // namespace

std::uint32_t ParsedPiece::site_of(TextId build, TextId chromosome) {
    // The build id fills the upper 32 bits and the chromosome id the lower, so each pair has its
    // own map key: build 1 with chromosome 5 gives 4294967301. Ids are per text, so "chr1" and "1"
    // are two sites.
    const std::uint64_t packed = (std::uint64_t{build} << 32) | chromosome;
    if (auto found = site_ids_.find(packed); found != site_ids_.end()) return found->second;
    // The new id is the index the pair is about to get in `sites`. `site_records` grows in the
    // same step, so that one id serves both vectors.
    const auto id = static_cast<std::uint32_t>(sites.size());
    sites.emplace_back(build, chromosome);
    site_records.push_back(0);
    site_ids_.emplace(packed, id);
    return id;
}

const char* chromosome_name_problem(std::string_view chromosome) noexcept {
    if (chromosome.empty()) return "it is empty";
    if (chromosome == "." || chromosome == "..") return "it names a folder";
    // The length is given because the text holds a NUL: built from the pointer alone, the view
    // would end before it and look only for '/'.
    if (chromosome.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos)
        return "it holds '/' or a NUL byte";
    return nullptr;
}

void parse_lines(const Source& source, const ReadingContext& context, std::string_view text, ParsedPiece& piece) {
    // A kept line of the text layout has at least 20 bytes; other formats' lines are longer, but
    // a multi-sample VCF line can give a record per sample, and the vector grows then. A stream
    // comes here once per piece: the room grows by doubling, not by a piece at a time.
    const std::size_t wanted = piece.records.size() + text.size() / 20 + 1;
    // Growing to at least twice the old capacity keeps repeated pieces from moving all earlier
    // records each time: with room for 100,000 and 100,500 wanted, 200,000 are reserved.
    if (wanted > piece.records.capacity()) piece.records.reserve(std::max(wanted, 2 * piece.records.capacity()));
    PieceWriter writer(piece);
    switch (source.format) {
        case Format::text: return parse_text_lines(source, context, text, writer);
        case Format::vcf: return parse_vcf4_lines(source, context, text, writer);
        case Format::maf: return parse_maf_lines(source, context, text, writer);
    }
}

}  // namespace mutcontextor::engine
