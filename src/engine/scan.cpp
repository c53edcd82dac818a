// The scan of one site (see scan.hpp).
#include "engine/scan.hpp"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <span>

#include "core/context.hpp"
#include "core/reference.hpp"
#include "core/strand.hpp"
#include "engine/chromosome_reader.hpp"
#include "engine/kind_scan.hpp"
#include "engine/sbs.hpp"

namespace mutcontextor::engine {

namespace {

// The reference text of a record as its label shows it: upper case for VCF and MAF, as read
// otherwise, then put on the pyrimidine strand. `code` is the record's reference code.
std::string_view normalised_reference(ScanTally& tally, const Merged& merged, TextId code) {
    std::optional<std::string>& entry = tally.normalised_references[code];
    if (!entry) {
        std::string shown(merged.references[code / 2]);
        if (code % 2 != 0)
            for (char& c : shown) c = upper(c);
        std::string storage;
        entry.emplace(normalise_substitution(shown, {}, storage).reference);
    }
    return *entry;
}

void skip(ScanShared& shared, ScanTally& tally, const SiteRecord& record, std::size_t site, std::size_t source,
          Reason reason) {
    const auto r = static_cast<std::size_t>(reason);
    ++tally.reasons[source][r];
    FirstRecord& first = tally.first_record[source][r];
    if (record.number < first.number) first = FirstRecord{record.number, static_cast<std::uint32_t>(site)};
    shared.skipped[record.number] = static_cast<std::uint8_t>(r + 1);
}

// Sorts a site's records by position, ties in input order (record numbers are unique, so the
// order is one whatever the sort). A cohort file sorted by sample is sorted within each sample
// only, so a chromosome's records come as many sorted runs as there are samples; a file sorted
// by position is left as it is. The records themselves are sorted, rather than an order of them,
// so that the scan reads them one after another, and in place, so that a thread needs no second
// copy of a site: first they are distributed, in place, into buckets of about eight records by
// the high bits of their positions, then each bucket is sorted.
template <class Iterator>
void sort_by_position(Iterator begin, Iterator end) {
    auto before = [](const SiteRecord& a, const SiteRecord& b) {
        return a.position < b.position || (a.position == b.position && a.number < b.number);
    };
    std::uint64_t largest = 0;
    bool in_order = true;
    for (auto it = begin; it != end; ++it) {
        in_order &= it == begin || (it - 1)->position <= it->position;
        largest = std::max(largest, it->position);
    }
    if (in_order) return;
    const auto count = static_cast<std::size_t>(end - begin);
    constexpr std::size_t few = 1024;
    if (count < few) return std::sort(begin, end, before);
    const int bucket_bits = std::clamp(static_cast<int>(std::bit_width(count)) - 3, 1, 20);
    const int shift = std::max(0, static_cast<int>(std::bit_width(largest)) - bucket_bits);
    auto bucket = [shift](const SiteRecord& record) { return static_cast<std::size_t>(record.position >> shift); };
    std::vector<std::size_t> starts((std::size_t{1} << bucket_bits) + 1, 0);
    for (auto it = begin; it != end; ++it) ++starts[bucket(*it) + 1];
    for (std::size_t b = 1; b < starts.size(); ++b) starts[b] += starts[b - 1];
    std::vector<std::size_t> next(starts.begin(), starts.end() - 1);
    for (std::size_t b = 0; b + 1 < starts.size(); ++b)
        while (next[b] < starts[b + 1]) {
            SiteRecord& record = begin[static_cast<std::ptrdiff_t>(next[b])];
            const std::size_t target = bucket(record);
            if (target == b) ++next[b];
            else std::swap(record, begin[static_cast<std::ptrdiff_t>(next[target]++)]);
        }
    for (std::size_t b = 0; b + 1 < starts.size(); ++b)
        if (starts[b + 1] - starts[b] > 1)
            std::sort(begin + static_cast<std::ptrdiff_t>(starts[b]), begin + static_cast<std::ptrdiff_t>(starts[b + 1]),
                      before);
}

// The records of a site without a chromosome file: each left out.
void skip_missing_site(ScanShared& shared, ScanTally& tally, std::size_t site, Progress& progress) {
    const Merged& merged = shared.merged;
    const auto begin = merged.records.begin() + static_cast<std::ptrdiff_t>(merged.site_starts[site]);
    const auto end = merged.records.begin() + static_cast<std::ptrdiff_t>(merged.site_starts[site + 1]);
    for (auto it = begin; it != end; ++it)
        skip(shared, tally, *it, site, merged.source_of(*it), Reason::missing_chromosome);
    progress.records_scanned.fetch_add(static_cast<std::uint64_t>(end - begin), std::memory_order_relaxed);
}

// Compares a reference allele at position `p` with the reference's bases, `byte_at(at)` the byte
// at `at`: true when every letter agrees. A one-letter allele is also compared with the bases
// either side, for the statistics of the check.
template <class ByteAt>
bool reference_agrees(std::string_view reference, std::uint64_t p, std::uint64_t size, ByteAt&& byte_at,
                      std::array<std::uint64_t, statistic_count>& statistics) {
    bool agrees = true;
    for (std::size_t i = 0; i < reference.size(); ++i)
        agrees &= upper(reference[i]) == BASE_DECODE_TABLE[byte_at(p + i)];
    if (reference.size() == 1 && base_value(upper(reference[0])) >= 0) {
        const char allele = upper(reference[0]);
        auto compare = [&](std::uint64_t at, Statistic compared, Statistic mismatched) {
            const auto byte = byte_at(at);
            if (byte >= 16) return false;
            ++statistics[static_cast<std::size_t>(compared)];
            if (BASE_DECODE_TABLE[byte] != allele) ++statistics[static_cast<std::size_t>(mismatched)];
            return true;
        };
        if (!compare(p, Statistic::compared, Statistic::mismatched))
            ++statistics[static_cast<std::size_t>(Statistic::unknown_base)];
        if (p > 0) compare(p - 1, Statistic::compared_before, Statistic::mismatched_before);
        if (p + 1 < size) compare(p + 1, Statistic::compared_after, Statistic::mismatched_after);
    }
    return agrees;
}

// A kept substitution as its label shows it: the alleles in upper case for VCF and MAF, as read
// otherwise, put on the pyrimidine strand, with its flanks.
struct Visit {
    const SiteRecord& record;
    TextId reference_code;   // the record's reference id * 2 + upper case
    std::string_view reference;
    char alternate;
    Flanks flanks;
    StrandState strand;  // with a strand asked for (and ready), the variant's state on it
    bool purine;         // whether the reference base was a purine (the substitution was flipped)
};

// The sweep over the strand segments of a chromosome file ("1.txt"), or one that finds none.
StrandSweep strand_sweep(const StrandRequest& strand, const std::string& file_name) {
    if (!strand.enabled) return StrandSweep(nullptr);
    const auto found = strand.chromosomes.find(file_name.substr(0, file_name.size() - 4));
    return StrandSweep(found == strand.chromosomes.end() ? nullptr : &found->second);
}

// A class's row as its stranded row (every state counted: see counted_states); the states outside
// the 192 rows are counted in the statistics too.
void strand_row(StrandState state, std::array<std::uint64_t, statistic_count>& statistics, std::size_t& row) {
    if (state == StrandState::both) ++statistics[static_cast<std::size_t>(Statistic::strand_both)];
    if (state == StrandState::none) ++statistics[static_cast<std::size_t>(Statistic::strand_none)];
    row = row * counted_states + static_cast<std::uint8_t>(state);
}

// One more variant of `key` in the catalogue's row `row`.
void count_cell(ScanShared& shared, ScanTally& tally, std::size_t row, TextId key) {
    const std::size_t index = row * shared.key_count + key;
    if (shared.private_counts) ++tally.counts[index];
    else shared.shared_counts[index].fetch_add(1, std::memory_order_relaxed);
}

// The catalogue kinds, each a classifier of the visited variant; a new kind is one more call
// here. Check runs classify without counting, for the statistic of variants left out.
// `deferred`: the strand is not ready yet, and the visit is kept (at `slot`) to be counted when it is.
void classify(ScanShared& shared, ScanTally& tally, const Visit& visit,
              std::array<std::uint64_t, statistic_count>& statistics, bool deferred, std::uint64_t slot) {
    const std::int64_t cell = class_index(visit.flanks, visit.reference, visit.alternate, shared.half_width);
    if (cell < 0) {
        ++statistics[static_cast<std::size_t>(Statistic::left_out)];
        return;
    }
    auto row = static_cast<std::size_t>(cell);
    if (deferred) {
        tally.deferred.push_back({slot, static_cast<std::uint32_t>(row) | (visit.purine ? deferred_purine : 0)});
        return;
    }
    if (shared.request.strand.enabled) strand_row(visit.strand, statistics, row);
    if (shared.request.mode == Mode::check) return;
    count_cell(shared, tally, row, visit.record.key);
}

// Whether a record at the same position before `at` (its site's records sorted by position) has
// its key, reference and alternate allele, letters compared in upper case.
template <typename Iterator>
bool met_before(const Merged& merged, Iterator begin, Iterator at) {
    const SiteRecord& record = *at;
    const std::string_view reference = merged.references[record.reference];
    for (Iterator it = at; it != begin && (it - 1)->position == record.position;) {
        const SiteRecord& earlier = *--it;
        if ((earlier.flags & flag_alleles) != 0 || earlier.key != record.key ||
            upper(earlier.alternate) != upper(record.alternate))
            continue;
        const std::string_view other = merged.references[earlier.reference];
        if (other.size() != reference.size()) continue;
        bool same = true;
        for (std::size_t i = 0; i < reference.size() && same; ++i) same = upper(other[i]) == upper(reference[i]);
        if (same) return true;
    }
    return false;
}

bool same_letters(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (upper(a[i]) != upper(b[i])) return false;
    return true;
}

std::span<const SiteRecord> records_of(const Merged& merged, std::size_t site) {
    return {merged.records.data() + merged.site_starts[site],
            static_cast<std::size_t>(merged.site_starts[site + 1] - merged.site_starts[site])};
}

// The copies of a site's records that the check at each record (met_before) does not see: a
// doublet or indel met before, compared without the bases its alleles share, and a substitution met before in
// another site of the group (the same chromosome under another name). Before is in input order:
// the copy with the lowest record number is the one counted, as met_before keeps it. Marks them
// in `tally.duplicates`, left empty when there is nothing to look for: a run of substitutions
// alone, each chromosome under one name, pays nothing here.
void mark_duplicates(const ScanShared& shared, ScanTally& tally, std::size_t site, std::span<const std::size_t> group) {
    tally.duplicates.clear();
    const bool kinds = keeps_doublets(shared.request) || keeps_indels(shared.request);
    if (shared.request.keep_duplicates || (!kinds && group.size() < 2)) return;
    const Merged& merged = shared.merged;
    const std::span<const SiteRecord> mine = records_of(merged, site);
    tally.duplicates.assign(mine.size(), 0);
    if (kinds) {
        std::vector<KindEntry>& entries = tally.kind_entries;
        entries.clear();
        for (const std::size_t member : group) {
            const std::span<const SiteRecord> records = records_of(merged, member);
            for (std::size_t i = 0; i < records.size(); ++i) {
                const SiteRecord& record = records[i];
                if ((record.flags & flag_alleles) == 0) continue;
                const std::string_view alleles = merged.references[record.reference];
                const std::size_t tab = alleles.find(allele_separator);
                std::string_view reference = alleles.substr(0, tab), alternate = alleles.substr(tab + 1);
                std::uint64_t position = record.position;
                // The leading bases first, then the trailing: a VCF's indel less its leading base
                // is a MAF's (the classifier trims the other way, which can leave the leading one).
                while (!reference.empty() && !alternate.empty() && upper(reference[0]) == upper(alternate[0])) {
                    reference.remove_prefix(1);
                    alternate.remove_prefix(1);
                    ++position;
                }
                while (!reference.empty() && !alternate.empty() && upper(reference.back()) == upper(alternate.back())) {
                    reference.remove_suffix(1);
                    alternate.remove_suffix(1);
                }
                entries.push_back(KindEntry{position, record.number, record.key, record.alternate, member == site, i,
                                            reference, alternate});
            }
        }
        std::sort(entries.begin(), entries.end(), [](const KindEntry& a, const KindEntry& b) {
            return a.position != b.position ? a.position < b.position
                   : a.key != b.key         ? a.key < b.key
                                            : a.number < b.number;
        });
        for (std::size_t i = 1; i < entries.size(); ++i) {
            const KindEntry& entry = entries[i];
            if (!entry.mine) continue;
            for (std::size_t j = i; j > 0;) {
                const KindEntry& earlier = entries[--j];
                if (earlier.position != entry.position || earlier.key != entry.key) break;
                if (earlier.kind == entry.kind && same_letters(earlier.reference, entry.reference) &&
                    same_letters(earlier.alternate, entry.alternate)) {
                    tally.duplicates[entry.slot] = 1;
                    break;
                }
            }
        }
    }
    if (group.size() < 2) return;
    auto before = [](const SiteRecord& record, std::uint64_t position) { return record.position < position; };
    for (std::size_t i = 0; i < mine.size(); ++i) {
        const SiteRecord& record = mine[i];
        if ((record.flags & flag_alleles) != 0) continue;
        const std::string_view reference = merged.references[record.reference];
        for (const std::size_t member : group) {
            if (member == site || tally.duplicates[i] != 0) continue;
            const std::span<const SiteRecord> other = records_of(merged, member);
            for (auto it = std::lower_bound(other.begin(), other.end(), record.position, before);
                 it != other.end() && it->position == record.position; ++it)
                if ((it->flags & flag_alleles) == 0 && it->number < record.number && it->key == record.key &&
                    upper(it->alternate) == upper(record.alternate) &&
                    same_letters(merged.references[it->reference], reference)) {
                    tally.duplicates[i] = 1;
                    break;
                }
        }
    }
}

// A record of the kinds beside SBS: a doublet or indel with both alleles, or a substitution
// paired with its neighbour. Counts or skips it (and its partner) and sets `handled`; an SBS
// record that pairs with nothing is left to the caller, `handled` false.
template <class Iterator>
std::optional<RunFailure> scan_kind_record(ScanShared& shared, ScanTally& tally, ChromosomeReader& chromosome,
                                           Iterator it, Iterator begin, Iterator end, std::size_t site,
                                           std::size_t source, bool& handled) {
    const SiteRecord& record = *it;
    handled = true;
    const std::uint64_t slot_of_record = shared.merged.site_starts[site] + static_cast<std::uint64_t>(it - begin);
    auto count = [&](Kind kind, int index) {
        if (shared.request.mode == Mode::annotate) {  // the class is the row's label
            shared.row_kinds[record.number] = kind == Kind::dbs ? RowKind::doublet : RowKind::indel;
            shared.labels[slot_of_record] = static_cast<TextId>(index);
            return;
        }
        auto& counts = kind == Kind::dbs ? tally.dbs_counts : tally.id_counts;
        ++counts[static_cast<std::size_t>(index) * shared.key_count + record.key];
    };
    if ((record.flags & flag_alleles) != 0) {
        const KindOutcome outcome =
            classify_alleles(chromosome, record.position, shared.merged.references[record.reference], record.alternate);
        if (outcome.reader_failed) return ChromosomeReader::changed(shared.files[site].path);
        if (outcome.left_out) skip(shared, tally, record, site, source, *outcome.left_out);
        else count(outcome.kind, outcome.index);
        return std::nullopt;
    }
    const auto slot = static_cast<std::size_t>(it - begin);
    const Pairing role = tally.roles[slot];
    if (role == Pairing::consumed) return std::nullopt;
    if (role == Pairing::multi_base) {
        skip(shared, tally, record, site, source, Reason::mnv);
        return std::nullopt;
    }
    if (role != Pairing::first) {
        handled = false;
        return std::nullopt;
    }
    // The second of the pair: the same key one position on, a few records ahead at most.
    auto partner = it + 1;
    while (partner != end && !(tally.roles[static_cast<std::size_t>(partner - begin)] == Pairing::second &&
                               partner->key == record.key && partner->position == record.position + 1))
        ++partner;
    if (partner == end) throw InternalError("a paired substitution without its partner");
    tally.roles[static_cast<std::size_t>(partner - begin)] = Pairing::consumed;
    const std::size_t partner_source = shared.merged.source_of(*partner);
    const std::string_view first = shared.merged.references[record.reference];
    const std::string_view second = shared.merged.references[partner->reference];
    Reason left_out = Reason::kept;
    if (record.position + 2 > chromosome.size()) left_out = Reason::past_end;
    else {
        const char* bases = chromosome.span(record.position, record.position + 2);
        if (bases == nullptr) return ChromosomeReader::changed(shared.files[site].path);
        if (upper(first[0]) != BASE_DECODE_TABLE[static_cast<unsigned char>(bases[0])] ||
            upper(second[0]) != BASE_DECODE_TABLE[static_cast<unsigned char>(bases[1])])
            left_out = Reason::reference_mismatch;
    }
    if (left_out == Reason::kept) {
        const KindOutcome outcome = classify_pair(first[0], record.alternate, second[0], partner->alternate);
        if (outcome.left_out) left_out = *outcome.left_out;
        else if (shared.request.mode == Mode::annotate) {  // annotation.cpp classes the pair again from its row
            shared.row_kinds[record.number] = RowKind::pair_first;
            shared.row_kinds[partner->number] = RowKind::pair_second;
            shared.labels[slot_of_record] = static_cast<TextId>(partner - it);
        } else count(Kind::dbs, outcome.index);
    }
    if (left_out != Reason::kept) {
        skip(shared, tally, record, site, source, left_out);
        skip(shared, tally, *partner, site, partner_source, left_out);
    }
    return std::nullopt;
}

}  // namespace

void sort_site(ScanShared& shared, std::size_t site) {
    if (shared.files[site].missing) return;
    Merged& merged = shared.merged;
    sort_by_position(merged.records.begin() + static_cast<std::ptrdiff_t>(merged.site_starts[site]),
                     merged.records.begin() + static_cast<std::ptrdiff_t>(merged.site_starts[site + 1]));
}

std::optional<RunFailure> scan_site(ScanShared& shared, ScanTally& tally, TextBuffer& reference_bytes,
                                    std::size_t site, std::span<const std::size_t> group, unsigned thread,
                                    Progress& progress) {
    Merged& merged = shared.merged;
    const SiteFile& file = shared.files[site];
    shared.site_threads[site] = thread;
    if (file.missing) {
        skip_missing_site(shared, tally, site, progress);
        return std::nullopt;
    }
    const std::uint64_t first_slot = merged.site_starts[site];
    const auto begin = merged.records.begin() + static_cast<std::ptrdiff_t>(first_slot);
    const auto end = merged.records.begin() + static_cast<std::ptrdiff_t>(merged.site_starts[site + 1]);
    mark_duplicates(shared, tally, site, group);
    const std::vector<std::uint8_t>& duplicates = tally.duplicates;
    // Adjacent substitutions of one key become doublets (kind_scan.hpp): their roles, by slot. A
    // copy of a substitution pairs with nothing: it is not counted.
    tally.roles.clear();
    if (tally.pairer) {
        // Through data(): a site's records may be none, and `*begin` of an empty vector is no object.
        const SiteRecord* const records = merged.records.data() + first_slot;
        tally.pairer->pair(records, static_cast<std::size_t>(end - begin), [](const SiteRecord& r) { return r.key; },
                           [&](const SiteRecord& r) {
                               return (r.flags & flag_alleles) == 0 &&
                                      (duplicates.empty() || duplicates[static_cast<std::size_t>(&r - records)] == 0);
                           },
                           tally.roles);
    }

    ChromosomeReader chromosome(reference_bytes);
    if (auto failure = chromosome.open(file)) return failure;
    const std::uint64_t size = chromosome.size();
    const std::uint64_t half_width = shared.half_width;
    WindowScratch scratch{half_width, {}};
    // A site scanned before the strand is ready keeps its variants for count_deferred.
    const bool deferred = shared.request.strand.enabled && !strand_ready_now(shared.request.strand);
    StrandSweep strand = deferred ? StrandSweep(nullptr) : strand_sweep(shared.request.strand, file.file_name);
    if (deferred) tally.deferred_sites.emplace_back(site, tally.deferred.size());
    std::uint64_t done = 0;
    // Records lie kilobytes apart in the reference: ask for the bytes of a record a few ahead.
    constexpr std::ptrdiff_t lookahead = 8;

    for (auto it = begin; it != end; ++it) {
        const SiteRecord& record = *it;
        if (end - it > lookahead) chromosome.prefetch((it + lookahead)->position);
        const std::size_t source = merged.source_of(record);
        auto& statistics = tally.statistics[source];
        const std::uint64_t p = record.position;
        if ((++done & 0xFFFF) == 0) {
            progress.records_scanned.fetch_add(0x10000, std::memory_order_relaxed);
            if (progress.cancelled.load(std::memory_order_relaxed)) return RunFailure{EINTR, {}, {}};
        }

        // Sorted by position, ties in input order: a substitution met before in the site is among
        // the records just before this one, at its position; the copies that are not were marked.
        if (!shared.request.keep_duplicates &&
            ((!duplicates.empty() && duplicates[static_cast<std::size_t>(it - begin)] != 0) ||
             ((record.flags & flag_alleles) == 0 && it != begin && (it - 1)->position == p &&
              met_before(merged, begin, it)))) {
            skip(shared, tally, record, site, source, Reason::duplicate);
            continue;
        }
        if ((record.flags & flag_alleles) != 0 || !tally.roles.empty()) {
            bool handled = true;
            if (auto failure = scan_kind_record(shared, tally, chromosome, it, begin, end, site, source, handled))
                return failure;
            if (handled) continue;
        }
        // The reference allele against the reference's bases.
        const std::string_view reference = merged.references[record.reference];
        if (p >= size || reference.size() > size - p) {
            skip(shared, tally, record, site, source, Reason::beyond_end);
            continue;
        }
        const std::uint64_t low = p > half_width + 1 ? p - half_width - 1 : 0;
        const std::uint64_t high = std::min(size, p + std::max<std::uint64_t>(half_width, reference.size()) + 2);
        const char* view = chromosome.span(low, high);
        if (view == nullptr) return ChromosomeReader::changed(file.path);
        auto byte_at = [&](std::uint64_t at) { return static_cast<unsigned char>(view[at - low]); };
        if (!reference_agrees(reference, p, size, byte_at, statistics)) {
            skip(shared, tally, record, site, source, Reason::reference_mismatch);
            continue;
        }
        const WindowBounds bounds = window_bounds(p, half_width);
        if (bounds.end_overflows || bounds.start + bounds.length > size) {
            skip(shared, tally, record, site, source, Reason::past_end);
            continue;
        }

        // The substitution as the labels show it, with its flanks.
        const bool uppercase = (record.flags & flag_uppercase) != 0;
        const bool flipped = (record.flags & flag_flipped) != 0;
        const TextId reference_code = record.reference * 2 + (uppercase ? 1 : 0);
        const char alternate = uppercase ? upper(record.alternate) : record.alternate;
        Visit visit{record, reference_code, normalised_reference(tally, merged, reference_code),
                    flipped ? map_char(BASE_COMPLEMENT, alternate) : alternate, {}, strand.state(p, flipped), flipped};
        if (window_flanks(chromosome, p, flipped, scratch, visit.flanks)) return ChromosomeReader::changed(file.path);

        // Counted into the catalogue, or labelled.
        if (shared.request.mode != Mode::annotate)
            classify(shared, tally, visit, statistics, deferred, first_slot + static_cast<std::uint64_t>(it - begin));
        else
            shared.labels[first_slot + static_cast<std::uint64_t>(it - begin)] = tally.label_cache.label_of(
                visit.flanks, visit.reference, visit.reference_code, visit.alternate, tally.labels);
    }
    progress.records_scanned.fetch_add(done & 0xFFFF, std::memory_order_relaxed);
    return std::nullopt;
}

void count_deferred(ScanShared& shared, ScanTally& tally) {
    const Merged& merged = shared.merged;
    for (std::size_t d = 0; d < tally.deferred_sites.size(); ++d) {
        const auto [site, first] = tally.deferred_sites[d];
        const std::size_t last = d + 1 < tally.deferred_sites.size() ? tally.deferred_sites[d + 1].second
                                                                     : tally.deferred.size();
        StrandSweep strand = strand_sweep(shared.request.strand, shared.files[site].file_name);
        for (std::size_t v = first; v < last; ++v) {
            const DeferredVisit& visit = tally.deferred[v];
            const SiteRecord& record = merged.records[visit.slot];
            auto& statistics = tally.statistics[merged.source_of(record)];
            std::size_t row = visit.row_and_purine & ~deferred_purine;
            strand_row(strand.state(record.position, (visit.row_and_purine & deferred_purine) != 0), statistics, row);
            if (shared.request.mode != Mode::check) count_cell(shared, tally, row, record.key);
        }
    }
    std::vector<DeferredVisit>().swap(tally.deferred);
    tally.deferred_sites.clear();
}

}  // namespace mutcontextor::engine
