"""The annotation a strong Python user would write by hand with pandas and NumPy.

    python benchmarks/baseline.py --ref REF_DIR --context 3 --out rows.tsv [--timings t.json] VCF...

pandas reads the variant columns (as categoricals, so the filters and normalisation work on a
handful of category codes), numpy.memmap maps each chromosome file, the windows are gathered
for a whole chromosome at once with fancy indexing, reverse-complemented and turned into labels
as byte matrices, and every distinct key and label becomes one str shared by its rows. It writes
the same "key<TAB>label" rows as the module run, with the same writer (common.py).

It is written for well-formed cohort files like those of generate.py: one header line, the same
number of columns on every line, one-letter alleles, and no variant closer to a chromosome end
than the half context.
"""

from __future__ import annotations

import csv
import sys
import time

_T0 = time.perf_counter()

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402

from common import child_arguments, save_timings, write_rows  # noqa: E402

BUILDS = ["GRCh37", "GRCh38"]
KINDS = ["SNP", "SNV"]
BASES = ["A", "C", "G", "T"]
PURINE_COMPLEMENT = str.maketrans("AG", "TC")

# Chromosome byte -> ASCII letter: value % 4 for 0..15, N for 16..19, a space from 20 up.
DECODE = np.full(256, ord(" "), dtype=np.uint8)
DECODE[:16] = np.frombuffer(b"ACGT" * 4, dtype=np.uint8)
DECODE[16:20] = ord("N")
# Letter -> complementary letter; everything else stays.
COMPLEMENT = np.arange(256, dtype=np.uint8)
for _a, _b in ("AT", "TA", "CG", "GC"):
    COMPLEMENT[ord(_a)] = ord(_b)

USECOLS = [0, 1, 3, 4, 5, 6, 8, 9]
DTYPES = {0: "category", 1: "category", 3: "category", 4: "category", 5: "category", 6: np.int64,
          8: "category", 9: "category"}


def _codes(series: pd.Series) -> np.ndarray:
    return series.cat.codes.to_numpy()


def _shared_strings(codes: np.ndarray, make) -> np.ndarray:
    """An object array with one str per distinct code, each made once by make(code)."""
    unique, inverse = np.unique(codes, return_inverse=True)
    strings = np.empty(len(unique), dtype=object)
    strings[:] = [make(u) for u in unique.tolist()]
    return strings[inverse]


def annotate_file(path: str, ref_dir: str, context: int, timings: dict) -> tuple[np.ndarray, np.ndarray]:
    h = context // 2
    t = time.perf_counter()
    frame = pd.read_csv(path, sep="\t", header=None, skiprows=1, usecols=USECOLS, dtype=DTYPES,
                        quoting=csv.QUOTE_NONE, na_filter=False, engine="c")
    timings["read_csv"] = timings.get("read_csv", 0.0) + time.perf_counter() - t

    t = time.perf_counter()
    ref_categories = list(frame[8].cat.categories)
    alt_categories = list(frame[9].cat.categories)
    ref_code, alt_code = _codes(frame[8]), _codes(frame[9])
    # Normalisation per category: the purine complement of the reference, the flip decision,
    # and the alternate as it reads on the reported strand.
    normal_ref = np.array([r.translate(PURINE_COMPLEMENT) for r in ref_categories], dtype=object)
    purine_ref = np.array([r in ("A", "G") for r in ref_categories], dtype=bool)
    alt_is_base = np.array([a in BASES for a in alt_categories], dtype=bool)
    flipped = purine_ref[ref_code] & alt_is_base[alt_code]
    alt_plain = np.array(alt_categories, dtype=object)
    keep = (frame[3].isin(BUILDS).to_numpy() & frame[4].isin(KINDS).to_numpy() & alt_is_base[alt_code])
    # One letter per kept allele (single-letter alleles assumed), as bytes for the label matrix.
    ref_letter = np.array([ord(r[0]) if len(r) == 1 else 0 for r in normal_ref], dtype=np.uint8)
    alt_letter = np.array([ord(a) if len(a) == 1 else 0 for a in alt_plain], dtype=np.uint8)
    alt_letter_flipped = COMPLEMENT[alt_letter]
    ref_byte = ref_letter[ref_code]
    alt_byte = np.where(flipped, alt_letter_flipped[alt_code], alt_letter[alt_code])
    keep &= ref_byte != alt_byte
    rows = np.flatnonzero(keep)
    flipped, ref_byte, alt_byte = flipped[rows], ref_byte[rows], alt_byte[rows]
    if np.any(ref_letter[ref_code[rows]] == 0):
        raise NotImplementedError("references of several letters")
    position = frame[6].to_numpy()[rows] - 1
    build_code, chrom_code = _codes(frame[3])[rows], _codes(frame[5])[rows]
    builds, chromosomes = list(frame[3].cat.categories), list(frame[5].cat.categories)
    timings["filter"] = timings.get("filter", 0.0) + time.perf_counter() - t

    # Windows, a whole chromosome at a time, straight into the label matrix:
    # left flank, "[", reference, ">", alternate, "]", right flank.
    t = time.perf_counter()
    width = 2 * h + 5
    label_bytes = np.empty((len(rows), width), dtype=np.uint8)
    label_bytes[:, h] = ord("[")
    label_bytes[:, h + 1] = ref_byte
    label_bytes[:, h + 2] = ord(">")
    label_bytes[:, h + 3] = alt_byte
    label_bytes[:, h + 4] = ord("]")
    offsets = np.arange(-h, h + 1, dtype=np.int64)
    group = build_code.astype(np.int64) * len(chromosomes) + chrom_code
    order = np.argsort(group, kind="stable")
    bounds = np.flatnonzero(np.diff(group[order])) + 1
    for members in np.split(order, bounds):
        if members.size == 0:
            continue
        b, c = builds[build_code[members[0]]], chromosomes[chrom_code[members[0]]]
        sequence = np.memmap(f"{ref_dir}/{b}/{c}.txt", dtype=np.uint8, mode="r")
        letters = DECODE[sequence[position[members, None] + offsets]]
        turn = flipped[members]
        letters[turn] = COMPLEMENT[letters[turn, ::-1]]
        label_bytes[members, :h] = letters[:, :h]
        label_bytes[members, h + 5:] = letters[:, h + 1:]
        del sequence
    timings["windows"] = timings.get("windows", 0.0) + time.perf_counter() - t

    # One str per distinct label and per distinct key.
    t = time.perf_counter()
    if width <= 8:
        packed = np.zeros((len(rows), 8), dtype=np.uint8)
        packed[:, :width] = label_bytes
        label_codes = packed.view(np.uint64).ravel()
        labels = _shared_strings(label_codes, lambda u: int(u).to_bytes(8, "little")[:width].decode("ascii"))
    else:
        flat = label_bytes.view(f"S{width}").ravel()
        labels = _shared_strings(flat, lambda u: u.decode("ascii"))
    first, second = list(frame[0].cat.categories), list(frame[1].cat.categories)
    pair = _codes(frame[0])[rows].astype(np.int64) * len(second) + _codes(frame[1])[rows]
    keys = _shared_strings(pair, lambda u: f"{first[u // len(second)]}::{second[u % len(second)]}")
    timings["labels_keys"] = timings.get("labels_keys", 0.0) + time.perf_counter() - t
    return keys, labels


def annotate(vcf_files: list[str], ref_dir: str, context: int, timings: dict) -> tuple[np.ndarray, np.ndarray]:
    parts = [annotate_file(path, ref_dir, context, timings) for path in vcf_files]
    if not parts:
        return np.empty(0, dtype=object), np.empty(0, dtype=object)
    return np.concatenate([k for k, _ in parts]), np.concatenate([v for _, v in parts])


def main(argv: list[str] | None = None) -> int:
    parser = child_arguments(__doc__.splitlines()[0])
    parser.add_argument("vcf_files", nargs="+")
    args = parser.parse_args(argv)
    timings: dict = {"imports": time.perf_counter() - _T0}
    t = time.perf_counter()
    keys, labels = annotate(args.vcf_files, args.ref, args.context, timings)
    timings["annotate"] = time.perf_counter() - t
    t = time.perf_counter()
    write_rows(args.out, keys, labels)
    timings["write"] = time.perf_counter() - t
    timings["rows"] = len(keys)
    save_timings(timings, args.timings)
    return 0


if __name__ == "__main__":
    sys.exit(main())
