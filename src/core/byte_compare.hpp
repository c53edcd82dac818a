// Byte comparison helpers for the short texts of a line: unaligned word loads and equality of two
// byte strings a word at a time.
// Shared by the module and the engine: a change here must pass both the module's suite and the
// engine agreement test.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>

namespace mutcontextor {

namespace detail {

template <class Word>
inline Word load_word(const char* bytes) noexcept {
    Word word;
    std::memcpy(&word, bytes, sizeof word);
    return word;
}

// True when the n bytes at a and b are equal, for sizeof(Word) <= n <= 2 * sizeof(Word): compares
// the first and the last word, which overlap when n is less than two words.
template <class Word>
inline bool same_head_and_tail(const char* a, const char* b, std::size_t n) noexcept {
    return load_word<Word>(a) == load_word<Word>(b) &&
           load_word<Word>(a + n - sizeof(Word)) == load_word<Word>(b + n - sizeof(Word));
}

}  // namespace detail

// Byte equality for the short texts of a line (keys, names, alleles): inline, a word at a time,
// where a library call would cost more than the comparison. A text that is not a whole number
// of words ends with one overlapping word rather than a loop over its last bytes, so the
// branches depend only on the length, which repeats from line to line.
[[gnu::always_inline]] inline bool same_bytes(std::string_view a, std::string_view b) noexcept {
    const std::size_t n = a.size();
    if (n != b.size()) return false;
    const char* const x = a.data();
    const char* const y = b.data();
    if (n >= 8) {
        for (std::size_t i = 0; i + 8 < n; i += 8)
            if (detail::load_word<std::uint64_t>(x + i) != detail::load_word<std::uint64_t>(y + i)) return false;
        return detail::load_word<std::uint64_t>(x + n - 8) == detail::load_word<std::uint64_t>(y + n - 8);
    }
    if (n >= 4) return detail::same_head_and_tail<std::uint32_t>(x, y, n);
    if (n >= 2) return detail::same_head_and_tail<std::uint16_t>(x, y, n);
    return n == 0 || x[0] == y[0];
}

}  // namespace mutcontextor
