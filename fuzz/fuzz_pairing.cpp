// libFuzzer target for the pairing of adjacent substitutions into doublets and multi-base runs:
// random sorted records of a few keys on a few positions, some of them not substitutions,
// checked against a model that sorts each key's substitution positions and cuts them into
// maximal runs of consecutive positions.
//
// Input layout: pairs of bytes, one record each: the key (low 2 bits) and whether it is a
// substitution (bit 2), then the step from the previous record's position (0 to 3).
#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "engine/doublets.hpp"
#define FUZZ_TARGET_NAME "fuzz_pairing"
#include "check.hpp"

namespace {

struct Record {
    std::uint64_t position;
    std::size_t key;
    bool substitution;
};

using mutcontextor::engine::Pairing;

std::vector<Pairing> model(const std::vector<Record>& records) {
    std::vector<Pairing> roles(records.size(), Pairing::single);
    std::map<std::size_t, std::vector<std::size_t>> by_key;  // record indices, input (= position) order
    for (std::size_t i = 0; i < records.size(); ++i)
        if (records[i].substitution) by_key[records[i].key].push_back(i);
    for (auto& [key, members] : by_key) {
        // One record per position: the first; the others at that place stay single.
        std::vector<std::size_t> placed;
        for (const std::size_t i : members)
            if (placed.empty() || records[placed.back()].position != records[i].position) placed.push_back(i);
        for (std::size_t begin = 0; begin < placed.size();) {
            std::size_t end = begin + 1;
            while (end < placed.size() && records[placed[end]].position == records[placed[end - 1]].position + 1) ++end;
            const std::size_t length = end - begin;
            for (std::size_t k = begin; k < end; ++k)
                roles[placed[k]] = length == 1 ? Pairing::single : length >= 3 ? Pairing::multi_base
                                   : k == begin ? Pairing::first : Pairing::second;
            begin = end;
        }
    }
    return roles;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<Record> records;
    std::uint64_t position = 0;
    for (std::size_t i = 0; i + 1 < size; i += 2) {
        position += data[i + 1] % 4;
        records.push_back(Record{position, static_cast<std::size_t>(data[i] & 3), (data[i] & 4) != 0});
    }
    mutcontextor::engine::SubstitutionPairer pairer;
    std::vector<Pairing> roles;
    // Twice with the same pairer: what one site leaves behind must not reach the next.
    for (int round = 0; round < 2; ++round) {
        pairer.pair(records.data(), records.size(), [](const Record& r) { return r.key; },
                    [](const Record& r) { return r.substitution; }, roles);
        const std::vector<Pairing> expected = model(records);
        for (std::size_t i = 0; i < records.size(); ++i)
            CHECK(roles[i] == expected[i], "record " + std::to_string(i) + " of " + std::to_string(records.size()));
    }
    return 0;
}
