"""Reads variant files with the module's line rules and compares them with a reference directory.

The rules are applied in the module's own order, so the kept count is the number of rows that
parse_vcf_files returns for the same files: fewer than 10 tab-separated columns, then the genome
build (exactly GRCh37 or GRCh38), the variant type (exactly SNP or SNV), the alternate allele
(exactly one of A, C, G, T), and a reference that equals the alternate once both are on the
pyrimidine strand. The position of a kept line must be a whole number; the module stops on one
that is not, and so does it on a line that is not UTF-8, a missing chromosome file and a window
that runs past a chromosome's end. Those are reported here as problems.
"""

from __future__ import annotations

import array
import os
from collections import Counter
from dataclasses import dataclass, field

import numpy as np

from .outputs import ToolError, check_input_file, check_reference_directory, describe_os_error

GENOME_BUILDS = (b"GRCh37", b"GRCh38")
VARIANT_TYPES = (b"SNP", b"SNV")
BASE_CODES = {b"A": 0, b"C": 1, b"G": 2, b"T": 3}
BASE_COMPLEMENT = {b"A": b"T", b"C": b"G", b"G": b"C", b"T": b"A"}
PURINE_COMPLEMENT = bytes.maketrans(b"AG", b"TC")
LARGEST_POSITION = 2**64 - 1

# Why a line is dropped, in the order the rules are applied, with the text the report shows.
DROP_REASONS = {
    "columns": "fewer than 10 columns",
    "build": "build not GRCh37 or GRCh38",
    "type": "variant type not SNP or SNV",
    "alternate": "alternate not one of A, C, G, T",
    "equal": "reference equals alternate",
}

# How many examples of one kind of problem a report keeps.
EXAMPLES = 3

# A mismatch share above this, over at least MISMATCH_MINIMUM alleles, suggests another build.
MISMATCH_HINT_SHARE = 0.10
MISMATCH_MINIMUM = 10


@dataclass
class Site:
    """The kept variants of one file on one build and chromosome."""

    positions: array.array = field(default_factory=lambda: array.array("Q"))  # 0-based
    lines: array.array = field(default_factory=lambda: array.array("q"))
    # The one-letter reference allele as 0-3 (A, C, G, T) as written in the line, else -1.
    references: array.array = field(default_factory=lambda: array.array("b"))


@dataclass
class ChromosomeFile:
    path: str
    size: int | None  # None: no such file; -1: not a regular file


@dataclass
class FileReport:
    path: str
    lines: int = 0
    kept: int = 0
    dropped: Counter = field(default_factory=Counter)
    # The texts that made lines drop for the build and type rules (header lines left aside).
    dropped_values: dict[str, Counter] = field(default_factory=lambda: {"build": Counter(), "type": Counter()})
    not_utf8: list[int] = field(default_factory=list)  # line numbers
    bad_positions: list[tuple[int, str, str]] = field(default_factory=list)  # line, text, reason
    bad_position_count: int = 0
    zero_positions: list[int] = field(default_factory=list)  # line numbers
    sites: dict[tuple[str, str], Site] = field(default_factory=dict)
    # Filled in by compare_with_reference.
    missing: Counter = field(default_factory=Counter)  # (build, chromosome) -> variants
    not_regular: Counter = field(default_factory=Counter)  # (build, chromosome) -> variants
    past_end: list[tuple[int, str, str, int, int]] = field(default_factory=list)  # line, build, chr, pos, size
    past_end_count: int = 0
    compared: int = 0
    mismatched: int = 0
    at_unknown_base: int = 0
    # Mismatches of the alleles against the base one before (-1) and one after (+1) their position.
    shifted: dict[int, list[int]] = field(default_factory=lambda: {-1: [0, 0], 1: [0, 0]})

    def stops_annotation(self) -> bool:
        return bool(self.not_utf8 or self.bad_position_count or self.zero_positions or self.missing
                    or self.not_regular or self.past_end_count)


def position_error(text: bytes) -> str | None:
    """Why the module cannot read `text` as a position, in its own words; None when it can."""
    if not text:
        return "cannot parse integer from empty string"
    digits = text[1:] if text[:1] == b"+" else text
    if not digits or not digits.isdigit():
        return "invalid digit found in string"
    if int(digits) > LARGEST_POSITION:
        return "number too large to fit in target type"
    return None


def scan_variant_file(path: str) -> FileReport:
    """Applies the module's line rules to every line of one variant file."""
    check_input_file(path)
    report = FileReport(path)
    dropped = report.dropped
    # Kept variants by (build, chromosome) as bytes; turned into Sites with text keys at the end.
    sites: dict[tuple[bytes, bytes], Site] = {}
    number = 0
    try:
        with open(path, "rb") as handle:
            for number, line in enumerate(handle, 1):
                if line.endswith(b"\n"):
                    line = line[:-2] if line.endswith(b"\r\n") else line[:-1]
                if not line.isascii():
                    try:
                        line.decode("utf-8")
                    except UnicodeDecodeError:
                        report.not_utf8.append(number)
                        continue
                columns = line.split(b"\t", 10)
                if len(columns) < 10:
                    dropped["columns"] += 1
                    continue
                build, kind, reference, alternate = columns[3], columns[4], columns[8], columns[9]
                if build not in GENOME_BUILDS:
                    dropped["build"] += 1
                    if not line.startswith(b"#"):
                        report.dropped_values["build"][build.decode()] += 1
                    continue
                if kind not in VARIANT_TYPES:
                    dropped["type"] += 1
                    if not line.startswith(b"#"):
                        report.dropped_values["type"][kind.decode()] += 1
                    continue
                if alternate not in BASE_CODES:
                    dropped["alternate"] += 1
                    continue
                flipped = reference in (b"A", b"G")
                if reference.translate(PURINE_COMPLEMENT) == (BASE_COMPLEMENT[alternate] if flipped else alternate):
                    dropped["equal"] += 1
                    continue
                report.kept += 1
                position_text = columns[6]
                if position_text.isdigit() and len(position_text) < 20:
                    position = int(position_text)
                else:
                    reason = position_error(position_text)
                    if reason is not None:
                        report.bad_position_count += 1
                        if len(report.bad_positions) < EXAMPLES:
                            report.bad_positions.append((number, position_text.decode(), reason))
                        continue
                    position = int(position_text)
                if position == 0:
                    report.zero_positions.append(number)
                    continue
                site = sites.get((build, columns[5]))
                if site is None:
                    site = sites[(build, columns[5])] = Site()
                site.positions.append(position - 1)
                site.lines.append(number)
                site.references.append(BASE_CODES.get(reference, -1))
        report.lines = number
    except OSError as error:
        raise ToolError(describe_os_error(path, error)) from None
    report.sites = {(build.decode(), chromosome.decode()): site for (build, chromosome), site in sites.items()}
    return report


def chromosome_file(reference_dir: str, build: str, chromosome: str) -> ChromosomeFile:
    """The sequence file the module opens for a build and chromosome, and its size."""
    # The module joins the parts with "/" as they are, and cannot open a name with "/" or NUL.
    path = f"{reference_dir}/{build}/{chromosome}.txt"
    if "/" in chromosome or "\0" in chromosome:
        return ChromosomeFile(path, None)
    try:
        status = os.stat(path)
    except OSError:
        return ChromosomeFile(path, None)
    if not os.path.isfile(path):
        return ChromosomeFile(path, -1)
    return ChromosomeFile(path, status.st_size)


def compare_with_reference(report: FileReport, reference_dir: str, context: int) -> None:
    """Fills in the reference figures of a scanned file for windows of `context` bases."""
    half_width = context // 2
    for (build, chromosome), site in report.sites.items():
        sequence = chromosome_file(reference_dir, build, chromosome)
        if sequence.size is None:
            report.missing[(build, chromosome)] += len(site.positions)
            continue
        if sequence.size < 0:
            report.not_regular[(build, chromosome)] += len(site.positions)
            continue
        positions = np.frombuffer(site.positions, dtype=np.uint64)
        size = sequence.size
        inside = positions < size
        # p + h + 1 > size, written so that nothing overflows.
        past = ~inside
        past[inside] = np.uint64(half_width) >= np.uint64(size) - positions[inside]
        for index in np.flatnonzero(past):
            report.past_end_count += 1
            if len(report.past_end) < EXAMPLES:
                report.past_end.append((site.lines[index], build, chromosome, int(positions[index]) + 1, size))
        references = np.frombuffer(site.references, dtype=np.int8)
        known = inside & (references >= 0)
        if not known.any():
            continue
        sequence_bytes = np.memmap(sequence.path, dtype=np.uint8, mode="r")
        try:
            at = positions[known].astype(np.int64)
            alleles = references[known]
            codes = sequence_bytes[at]
            decodable = codes < 16
            report.compared += int(decodable.sum())
            report.mismatched += int((codes[decodable] % 4 != alleles[decodable]).sum())
            report.at_unknown_base += int((~decodable).sum())
            for shift in (-1, 1):
                moved = at + shift
                usable = (moved >= 0) & (moved < size)
                shifted_codes = sequence_bytes[moved[usable]]
                shifted_alleles = alleles[usable]
                decodable = shifted_codes < 16
                report.shifted[shift][0] += int(decodable.sum())
                report.shifted[shift][1] += int((shifted_codes[decodable] % 4 != shifted_alleles[decodable]).sum())
        finally:
            del sequence_bytes


def check_files(variant_files: list[str], reference_dir: str, context: int = 3) -> list[FileReport]:
    check_reference_directory(reference_dir)
    for path in variant_files:
        check_input_file(path)
    reports = []
    for path in variant_files:
        report = scan_variant_file(path)
        compare_with_reference(report, reference_dir, context)
        reports.append(report)
    return reports


def _reference_names(reference_dir: str, build: str) -> set[str] | None:
    try:
        entries = os.listdir(os.path.join(reference_dir, build))
    except OSError:
        return None
    return {entry[:-4] for entry in entries if entry.endswith(".txt")}


def naming_hint(reference_dir: str, build: str, chromosomes: list[str]) -> str | None:
    """A hint when missing chromosome names differ from the reference's by a 'chr' prefix or case."""
    names = _reference_names(reference_dir, build)
    if names is None:
        others = [other for other in ("GRCh37", "GRCh38") if other != build
                  and os.path.isdir(os.path.join(reference_dir, other))]
        if others:
            return (f"the variants are on {build} but {reference_dir} has only {others[0]}: "
                    f"are the variant files on another build, or was the reference built with the wrong --build?")
        return f"{reference_dir} has no {build} directory: build it with mutcontextor reference --build {build}"
    if not names:
        return f"{reference_dir}/{build} holds no chromosome files"
    for chromosome in chromosomes:
        if chromosome.startswith("chr") and chromosome[3:] in names:
            return (f"the variants name chromosomes like '{chromosome}' but {reference_dir}/{build} has "
                    f"'{chromosome[3:]}.txt': build the reference without --strip-chr, or remove the 'chr' "
                    "prefix from the variant files")
        if f"chr{chromosome}" in names:
            return (f"the variants name chromosomes like '{chromosome}' but {reference_dir}/{build} has "
                    f"'chr{chromosome}.txt': build the reference with --strip-chr")
        for name in names:
            if name.lower() == chromosome.lower():
                return (f"the variants name a chromosome '{chromosome}' but {reference_dir}/{build} has "
                        f"'{name}.txt': chromosome names are compared case-sensitively")
    return None


def hints(reports: list[FileReport], reference_dir: str) -> list[str]:
    """Plain advice when the figures point at a build or naming mismatch."""
    found = []
    missing_by_build: dict[str, list[str]] = {}
    for report in reports:
        for build, chromosome in report.missing:
            missing_by_build.setdefault(build, []).append(chromosome)
    for build, chromosomes in missing_by_build.items():
        hint = naming_hint(reference_dir, build, chromosomes)
        if hint:
            found.append(hint)

    builds = sum((report.dropped_values["build"] for report in reports), Counter())
    if builds:
        shown = ", ".join(f"'{value}'" for value, _ in builds.most_common(3))
        lines = sum(builds.values())
        found.append(f"{lines} line{'s' if lines > 1 else ''} name{'' if lines > 1 else 's'} a genome build "
                     f"other than GRCh37 or GRCh38 ({shown}): only those two exact texts are read")
    types = sum((report.dropped_values["type"] for report in reports), Counter())
    if any(value.upper() in ("SNP", "SNV") for value in types):
        found.append("some lines give the variant type in another case (e.g. 'snp'): only SNP and SNV are read")

    kept = sum(report.kept for report in reports)
    lines = sum(report.lines for report in reports)
    columns = sum(report.dropped["columns"] for report in reports)
    if kept == 0 and lines > 1 and columns >= lines - 1:
        found.append("almost no line has 10 tab-separated columns: is the file separated by tabs?")

    compared = sum(report.compared for report in reports)
    mismatched = sum(report.mismatched for report in reports)
    if compared >= MISMATCH_MINIMUM and mismatched / compared > MISMATCH_HINT_SHARE:
        share = mismatched / compared
        for shift, direction in ((1, "one too low (0-based?)"), (-1, "one too high")):
            shifted_compared = sum(report.shifted[shift][0] for report in reports)
            shifted_mismatched = sum(report.shifted[shift][1] for report in reports)
            if shifted_compared >= MISMATCH_MINIMUM and shifted_mismatched / shifted_compared < share / 4:
                found.append(f"{share:.0%} of the reference alleles differ from the reference, but they match "
                             f"the base next to their position: the positions look {direction}")
                break
        else:
            found.append(f"{share:.0%} of the reference alleles differ from the reference base at their "
                         "position (about 75% would by chance): the variants may be on another build than the "
                         "reference, or the reference was made from another FASTA")
    return found


def _variants(count: int) -> str:
    return f"{count} variant{'' if count == 1 else 's'}"


def _percent(part: int, whole: int) -> str:
    return f"{part / whole:.1%}" if whole else "n/a"


def format_report(report: FileReport, reference_dir: str, context: int) -> list[str]:
    lines = [report.path,
             f"  lines read: {report.lines}",
             f"  kept: {report.kept}"]
    for reason, text in DROP_REASONS.items():
        lines.append(f"  dropped, {text}: {report.dropped[reason]}")
    lines.append(f"  reference alleles that differ from the reference base: {report.mismatched} of "
                 f"{report.compared} one-letter alleles ({_percent(report.mismatched, report.compared)})")
    if report.at_unknown_base:
        lines.append(f"  one-letter alleles at an N or undecodable reference base: {report.at_unknown_base}")
    if report.not_utf8:
        lines.append(f"  lines that are not valid UTF-8 (the module stops at them): {len(report.not_utf8)}, "
                     f"first at line {report.not_utf8[0]}")
    if report.bad_position_count:
        examples = "; ".join(f"line {number}: '{text}' ({reason})" for number, text, reason in report.bad_positions)
        lines.append(f"  kept lines whose position is not a number (the module stops at them): "
                     f"{report.bad_position_count}: {examples}")
    if report.zero_positions:
        lines.append(f"  kept lines with position 0 (positions count from 1): {len(report.zero_positions)}, "
                     f"first at line {report.zero_positions[0]}")
    for title, counts in (("chromosomes without a sequence file", report.missing),
                          ("chromosome files that are not regular files", report.not_regular)):
        if counts:
            listed = ", ".join(f"{build}/{chromosome} ({_variants(count)})"
                               for (build, chromosome), count in counts.items())
            lines.append(f"  {title} in {reference_dir}: {listed}")
    if report.past_end_count:
        examples = "; ".join(f"line {number}: {build}/{chromosome} position {position} of {size} bases"
                             for number, build, chromosome, position, size in report.past_end)
        lines.append(f"  positions past a chromosome's end (context {context}): {report.past_end_count}: {examples}")
    return lines


def run_check(variant_files: list[str], reference_dir: str, context: int, write) -> int:
    """Writes the report through `write(line)`; 1 when annotation of these files would stop."""
    reports = check_files(variant_files, reference_dir, context)
    for report in reports:
        for line in format_report(report, reference_dir, context):
            write(line)
    for hint in hints(reports, reference_dir):
        write(f"hint: {hint}")
    stopping = [report.path for report in reports if report.stops_annotation()]
    if stopping:
        write(f"annotate would stop: problems in {', '.join(stopping)}")
        return 1
    write(f"annotate would keep {sum(report.kept for report in reports)} variants")
    return 0
