"""`mutcontextor check`: what a run would make of the variant files, from the engine's own counts.

The engine reads the files with the rules `annotate` and `catalogue` use and compares every
allele with the reference. The report gives a cohort total per input
format (records, kept, left out by reason, the samples and how each was chosen, the build and
where it came from, chromosomes matched by another name), then, per file, only what is wrong,
then hints. It exits with 1 when a run would fail or keep nothing, or when it finds a problem
that changes results: lines a run cannot read, variants on chromosomes missing from the reference
(unless all such chromosomes are unplaced, alternate or viral contigs: then a hint), reference
alleles that disagree with the reference beyond the bar a run fails at (`--max-mismatch`,
engine.too_wrong), lines on a build the reference does not have, and a bgzip file that may be cut
short. So `check` can gate a pipeline.
"""

from __future__ import annotations

import os
import re
from collections.abc import Callable, Sequence
from dataclasses import dataclass, field

from .catalogue import UNCLASSED_CAUSES
from .engine import (MAX_MISMATCH, Reference, StrandInput, check, resolved, strict_error, too_wrong, unreadable_error,
                     wrong_run_error)
from .errors import console_text
from .inputs import BGZF_END_MISSING, FilePlan, InputOptions, InputPlan, resolve_build
from .summary import REASON_TEXTS, REASONS, SCAN_SKIPS, UNREADABLE, RunSummary
from .words import counted

# Contigs a reference of the main chromosomes leaves out on purpose: unplaced and unlocalised
# sequences, alternate haplotypes, patches, decoys, HLA alleles and the EBV genome.
_SIDE_CONTIG = re.compile(r"(_random|_alt|_fix|_decoy)$|^(chr)?un_|^hla-|^(chr)?ebv$|^(gl|ki|jh)\d|^hs37d5$"
                          r"|^nc_007605", re.IGNORECASE)

# The reasons a line or allele is left out by the readers, in report order.
LEFT_OUT = tuple(reason for reason in REASONS
                 if reason not in ("kept", "duplicate", *SCAN_SKIPS, *UNREADABLE))

FORMAT_NAMES = {"vcf": "VCF", "maf": "MAF", "text": "text layout"}


def needed_columns(file: FilePlan) -> str:
    """How many tab-separated columns a line of `file` needs, as the run reads it."""
    if file.format == "vcf" and file.sample_columns:
        return f"{max(file.sample_columns) + 1} (the genotypes of its sample columns are read)"
    if file.format == "maf":
        return f"{max(file.maf_columns) + 1} (to its last MAF column read)"
    return "8" if file.format == "vcf" else "10"


@dataclass
class Report:
    """The lines of a check and whether it found a problem that changes results."""

    lines: list[str] = field(default_factory=list)
    problems: list[str] = field(default_factory=list)
    hints: list[str] = field(default_factory=list)


def _met(summary: RunSummary, file: int, reason: str) -> tuple[int, str]:
    """(line, text) where a reason was first met in a file; (0, "") when it never was."""
    return summary.first_met(reason, file) or (0, "")


def _percent(part: int, whole: int) -> str:
    return f"{part / whole:.1%}" if whole else "n/a"


def _left_out(summary: RunSummary, files: Sequence[int]) -> str:
    parts = []
    for reason in LEFT_OUT:
        count = sum(summary.count(reason, file) for file in files)
        if count:
            parts.append(f"{REASON_TEXTS[reason]} {count:,}")
    return "; ".join(parts) if parts else "nothing"


def _cohort(summary: RunSummary, plan: InputPlan, report: Report) -> None:
    files = len(plan.files)
    by_format: dict[str, list[int]] = {}
    for index, file in enumerate(plan.files):
        by_format.setdefault(file.format, []).append(index)
    formats = ", ".join(f"{len(indices)} {FORMAT_NAMES[name]}" for name, indices in by_format.items())
    report.lines.append(f"{counted(files, 'file')} ({formats}): {counted(summary.statistic('lines'), 'line')}, "
                        f"would keep {counted(summary.kept, 'variant')} of {counted(len(summary.keys), 'sample')}")
    # Keys of VCF files come from their headers; the others' from their lines. A header's sample
    # with no kept call (the normal of a merged VCF) has no column, and is not called a sample.
    header_keys = {key for file in plan.files for key in file.keys}
    with_calls = set(summary.keys)
    line_keys = ", ".join([key for key in summary.keys if key not in header_keys][:5])
    shared_keys = ", ".join([key for key in summary.keys if key in header_keys][:5])
    for name, indices in by_format.items():
        kept = sum(summary.count("kept", i) for i in indices)
        report.lines.append(f"{FORMAT_NAMES[name]}: {counted(sum(summary.statistic('lines', i) for i in indices), 'line')}"
                            f", kept {kept:,}; left out: {_left_out(summary, indices)}")
        samples: dict[str, None] = {}
        builds: dict[str, None] = {}
        silent: dict[str, None] = {}
        for i in indices:
            file = plan.files[i]
            if file.keys:
                for key in file.keys:
                    if key in with_calls:
                        samples.setdefault(f"{key} ({file.key_source})", None)
                    else:
                        silent.setdefault(key, None)
            elif line_keys:
                samples.setdefault(f"{line_keys} ({file.key_source})", None)
            elif shared_keys and summary.count("kept", i):
                # The same names as samples of the VCFs: one column each, whichever file the calls came from.
                samples.setdefault(f"{shared_keys}, also samples of the VCFs ({file.key_source})", None)
            else:
                samples.setdefault(f"none ({file.key_source})", None)
            builds.setdefault(f"{file.build or 'per line'} ({file.build_source})", None)
        names = list(samples)
        more = f", and {len(names) - 5} more" if len(names) > 5 else ""
        report.lines.append(f"  samples: {', '.join(names[:5]) or 'none'}{more}")
        if silent:
            quiet = list(silent)
            more = f", and {len(quiet) - 5} more" if len(quiet) > 5 else ""
            report.lines.append(f"  sample columns with no call kept, so no column of the catalogue (normals of a "
                                f"merged VCF?): {', '.join(quiet[:5])}{more}")
        report.lines.append(f"  build: {', '.join(builds)}")
    skipped = [f"{REASON_TEXTS[reason]} {summary.count(reason):,}" for reason in SCAN_SKIPS if summary.count(reason)]
    if skipped:
        report.lines.append(f"skipped against the reference: {'; '.join(skipped)}")
    compared, mismatched = summary.statistic("compared"), summary.statistic("mismatched")
    report.lines.append(f"reference alleles that differ from the reference base: {mismatched:,} of {compared:,} "
                        f"({_percent(mismatched, compared)})")
    if summary.mappings:
        shown = ", ".join(f"{build}/{chromosome} as {name} ({counted(count, 'variant')})"
                          for build, chromosome, name, count in summary.mappings[:6])
        report.lines.append(f"chromosomes matched by another name: {shown}")


def mismatch_diagnosis(summary: RunSummary, index: int, advice: bool = False) -> str:
    """Why the reference alleles of file `index` disagree, to follow a sentence; with `advice`, what to do."""
    compared = summary.statistic("compared", index)
    share = summary.statistic("mismatched", index) / compared if compared else 0.0
    after = summary.statistic("compared_after", index)
    before = summary.statistic("compared_before", index)
    if after and summary.statistic("mismatched_after", index) / after < share / 4:
        return (", but they match the base after their position: the positions look one too low (0-based?)"
                + ("; add 1 to them" if advice else ""))
    if before and summary.statistic("mismatched_before", index) / before < share / 4:
        return (", but they match the base before their position: the positions look one too high"
                + ("; subtract 1 from them" if advice else ""))
    if summary.count("past_end", index) + summary.count("beyond_end", index) > summary.statistic("mismatched", index):
        return (": the positions lie past the chromosomes' ends: another build, or another species?"
                + (" Build the reference from the FASTA the calls were made on" if advice else ""))
    if not advice:
        return " (about 75% would by chance): another build, or a reference made from another FASTA?"
    return (" (about 75% would by chance): another build, or a reference made from another FASTA or species? Build "
            "the reference from the FASTA the calls were made on")


def _file_problems(summary: RunSummary, plan: InputPlan, reference: Reference, report: Report,
                   max_mismatch: float) -> None:
    side_contigs_only = all(_SIDE_CONTIG.search(chromosome) for _, chromosome, _, _ in summary.missing)
    for index, file in enumerate(plan.files):
        path = file.path
        if file.bgzf_end_missing:
            report.problems.append(f"{path} {BGZF_END_MISSING}")
        for reason in UNREADABLE:
            count = summary.count(reason, index)
            if count:
                line, text = _met(summary, index, reason)
                report.problems.append(f"{path}: {counted(count, 'line')} a run cannot read: "
                                       f"{REASON_TEXTS[reason]} (first at line {line:,}: '{text}')")
        missing = summary.count("missing_chromosome", index)
        if missing:
            line, chromosome = _met(summary, index, "missing_chromosome")
            text = (f"{path}: {counted(missing, 'variant')} on chromosomes missing from the reference (first at line "
                    f"{line:,}, chromosome {chromosome})")
            if side_contigs_only:
                report.hints.append(f"{text}: unplaced, alternate or viral contigs only, which a run skips")
            else:
                report.problems.append(text)
        compared = summary.statistic("compared", index)
        mismatched = summary.statistic("mismatched", index)
        # The run's own bar: check finds a problem exactly where the run would fail on it.
        if mismatched and too_wrong(summary, index, max_mismatch):
            text = (f"{path}: {_percent(mismatched, compared)} of the reference alleles differ from the reference "
                    "base")
            report.problems.append(text + mismatch_diagnosis(summary, index))
        if summary.count("build", index) and file.format != "vcf":
            line, text = _met(summary, index, "build")
            lines = summary.count("build", index)
            problem = (f"{path}: {counted(lines, 'line')} name{'s' if lines == 1 else ''} a build the reference "
                       f"does not have ('{text}', first at line {line:,})")
            alias = resolve_build(text) if text else None
            if alias is not None and alias in reference.builds:
                problem += f": '{text}' is {alias}: write {alias}, or give --build {alias}"
            else:
                problem += f"; the reference has {', '.join(reference.builds)}: give --build NAME"
            report.problems.append(problem)
        beyond_end = summary.count("beyond_end", index)
        if beyond_end:
            line, chromosome = _met(summary, index, "beyond_end")
            report.hints.append(f"{path}: {counted(beyond_end, 'variant')} whose position lies past the end of "
                                f"chromosome {chromosome} (first at line {line:,}): another build?")
        past_end = summary.count("past_end", index)
        if past_end:
            line, chromosome = _met(summary, index, "past_end")
            report.hints.append(f"{path}: {counted(past_end, 'variant')} whose context runs "
                                f"past the end of chromosome {chromosome} (first at line {line:,}): another build?")
        duplicates = summary.count("duplicate", index)
        if duplicates:
            line, chromosome = _met(summary, index, "duplicate")
            report.hints.append(f"{path}: {counted(duplicates, 'variant')} met before in this run (the same sample, "
                                f"chromosome, position and alleles; first at line {line:,}, chromosome {chromosome}): "
                                "a run counts each once (--keep-duplicates counts every copy)")
        unclassed = summary.statistic("left_out", index)
        if unclassed:
            report.hints.append(f"{path}: {counted(unclassed, 'variant')} whose label is not one of the catalogue's "
                                f"classes ({UNCLASSED_CAUSES}): annotate labels them, catalogue leaves them out")
        columns = summary.count("columns", index)
        if columns:
            line, count_text = _met(summary, index, "columns")
            report.hints.append(f"{path}: {counted(columns, 'line')} with too few tab-separated columns: line "
                                f"{line:,} has {count_text}, the {FORMAT_NAMES[file.format]} needs "
                                f"{needed_columns(file)}")
        alternates = summary.count("alternate", index)
        if alternates and file.format == "text":
            line, text = _met(summary, index, "alternate")
            if text and text.upper() in ("A", "C", "G", "T"):
                report.hints.append(f"{path}: alternate alleles in lower case ('{text}', line {line:,}): the text "
                                    "layout reads A, C, G and T in upper case only")


def _kinds(summary: RunSummary, report: Report) -> None:
    """One line per catalogue kind a run would count beside SBS, and what it would leave out of it."""
    names = {"dbs": ("DBS-78", "doublet", "mnv"), "id": ("ID-83", "indel", "complex")}
    for kind, total in summary.kind_totals.items():
        title, noun, reason = names[kind]
        left_out = summary.count(reason)
        report.lines.append(f"{title}: would count {counted(total, noun)}; left out {left_out:,} "
                            f"({REASON_TEXTS[reason]})")


def run_check(paths: Sequence[str], reference_dir: str, context: int, write: Callable[[str], object], *,
              options: InputOptions | None = None, threads: int | None = None, strict: bool = False,
              strand: StrandInput = None, kinds: Sequence[str] = ("sbs",), doublets: str = "pair",
              max_mismatch: float = MAX_MISMATCH, keep_duplicates: bool = False) -> int:
    """Writes the report through `write(line)`; 1 when a run would fail, keep nothing, or a problem
    changes results, else 0. `strict`, `max_mismatch`: those of the run in question; `strand`: the
    genes or replication regions a run would place the variants in. `kinds` and `doublets`: the
    catalogues the run counts (engine.catalogue's), each reported on a line of its own."""
    summary, plan, reference = check(paths, reference_dir, context, options=options, threads=threads,
                                     progress=False, strand=strand, kinds=kinds, doublets=doublets,
                                     keep_duplicates=keep_duplicates)
    report = Report()
    _cohort(summary, plan, report)
    _kinds(summary, report)
    strand = resolved(strand)
    if strand is not None:
        kind = "genes" if strand.intervals.kind == "genes" else "replication regions"
        report.lines.append(f"{kind}: {strand.intervals.features:,} from {strand.intervals.path}; "
                            + "; ".join(strand.notes(summary)))
        if summary.kept and summary.statistic("strand_none") == summary.kept:
            report.hints.append(f"no variant lies in one of the {kind} of {strand.intervals.path}: do its "
                                "chromosomes and build match the variants'?")
    _file_problems(summary, plan, reference, report, max_mismatch)
    for build in reference.without_manifest:
        report.hints.append(f"{os.path.join(reference_dir, build)} has no manifest, so a changed chromosome file "
                            f"cannot be noticed: add one with 'mutcontextor reference --manifest-only {reference_dir}'")
    for line in report.lines:
        write(line)
    for problem in report.problems:
        write(f"problem: {problem}")
    for hint in report.hints:
        write(f"hint: {hint}")
    failure = unreadable_error(summary) or (strict_error(summary) if strict else None) or \
        wrong_run_error(summary, max_mismatch)
    if failure is None and summary.kept == 0:
        write("a run would keep no variant")
        return 1
    verdict = f"a run would fail: {console_text(failure)}" if failure is not None else \
        f"a run would keep {counted(summary.kept, 'variant')}"
    if report.problems:
        count = len(report.problems)
        write(f"{counted(count, 'problem')} that change{'s' if count == 1 else ''} results; {verdict}")
        return 1
    write(verdict)
    return 0 if failure is None else 1
