"""The catalogue kinds beside SBS-96: DBS-78 (doublet base substitutions) and ID-83 (small
insertions and deletions), their class names in the order and spelling of COSMIC's signature
tables, and the groups their spectra are drawn in.

DBS-78: ten reference dinucleotides (AC, AT, CC, CG, CT, GC, TA, TC, TG, TT), each with the
alternates that differ at both bases, `AC>CA` ... `TT>GG`; for the palindromic references AT, CG,
GC and TA one alternate of each reverse-complementary pair, the one COSMIC lists.

ID-83: `1:Del:C:0` ... `1:Del:T:5`, `1:Ins:C:0` ... `1:Ins:T:5` (1-bp indels by the pyrimidine
base and the length of its run), `2:Del:R:0` ... `5:Del:R:5` and `2:Ins:R:0` ... `5:Ins:R:5`
(longer indels by size and whole copies of the indel 3' of it), then the deletions with
microhomology `2:Del:M:1`, `3:Del:M:1`, `3:Del:M:2`, ... `5:Del:M:5`. docs/catalogue.md gives
the conventions that make each indel's class definite.
"""

from __future__ import annotations

from dataclasses import dataclass

KINDS = ("sbs", "dbs", "id")

# The reference dinucleotides of DBS-78, and the alternates COSMIC names for each.
DBS_REFERENCES = ("AC", "AT", "CC", "CG", "CT", "GC", "TA", "TC", "TG", "TT")
_PALINDROMIC_ALTERNATES = {
    "AT": ("CA", "CC", "CG", "GA", "GC", "TA"),
    "CG": ("AT", "GC", "GT", "TA", "TC", "TT"),
    "GC": ("AA", "AG", "AT", "CA", "CG", "TA"),
    "TA": ("AT", "CG", "CT", "GC", "GG", "GT"),
}


def _dbs_alternates(reference: str) -> tuple[str, ...]:
    if reference in _PALINDROMIC_ALTERNATES:
        return _PALINDROMIC_ALTERNATES[reference]
    return tuple(first + second for first in "ACGT" for second in "ACGT"
                 if first != reference[0] and second != reference[1])


DBS_CLASSES = tuple(f"{reference}>{alternate}" for reference in DBS_REFERENCES
                    for alternate in _dbs_alternates(reference))

INDEL_CLASSES = (
    tuple(f"1:{kind}:{base}:{count}" for kind in ("Del", "Ins") for base in "CT" for count in range(6))
    + tuple(f"{size}:{kind}:R:{count}" for kind in ("Del", "Ins") for size in range(2, 6) for count in range(6))
    + tuple(f"{size}:Del:M:{homology}" for size in range(2, 6) for homology in range(1, (size if size < 5 else 6)))
)


@dataclass(frozen=True)
class ClassGroup:
    """A run of classes drawn together: its title over its band, the label under each bar, its
    colour, and the heading it shares with its neighbours under the labels."""
    title: str
    classes: tuple[str, ...]
    labels: tuple[str, ...]
    colour: str
    heading: str = ""


# COSMIC's colours for the DBS groups, by reference dinucleotide.
_DBS_COLOURS = ("#03BCEE", "#0366CB", "#A1CE63", "#016601", "#FE9898", "#E22925", "#FEB065", "#FE8002",
                "#CB98FE", "#4C0198")


def dbs_groups() -> list[ClassGroup]:
    """The ten groups of a DBS-78 spectrum: by reference dinucleotide, each bar its alternate."""
    groups = []
    for reference, colour in zip(DBS_REFERENCES, _DBS_COLOURS):
        classes = tuple(name for name in DBS_CLASSES if name.startswith(reference + ">"))
        groups.append(ClassGroup(f"{reference}>NN", classes, tuple(name[3:] for name in classes), colour))
    return groups


def indel_groups() -> list[ClassGroup]:
    """The sixteen groups of an ID-83 spectrum in COSMIC's layout: 1-bp C and T deletions and
    insertions by homopolymer length, 2, 3, 4 and 5+ bp deletions and insertions by repeat units,
    then the deletions with microhomology by its length."""
    groups: list[ClassGroup] = []
    colours = {("Del", "C"): "#FCBD6F", ("Del", "T"): "#FE8002", ("Ins", "C"): "#AFDC8A", ("Ins", "T"): "#36A12E"}
    for kind in ("Del", "Ins"):
        for base in "CT":
            classes = tuple(f"1:{kind}:{base}:{count}" for count in range(6))
            # Deletions are labelled by the run's length (1..6+), insertions by the bases beside (0..5+).
            labels = tuple(str(count + 1 if kind == "Del" else count) for count in range(6))
            heading = "1bp deletion" if kind == "Del" else "1bp insertion"
            groups.append(ClassGroup(base, classes, labels[:5] + (labels[5] + "+",), colours[kind, base], heading))
    repeat_colours = {"Del": ("#FDCAB5", "#FC8A6A", "#F14432", "#BC191A"),
                      "Ins": ("#D0E1F2", "#94C4DF", "#4A98C9", "#1764AB")}
    for kind in ("Del", "Ins"):
        for size, colour in zip(range(2, 6), repeat_colours[kind]):
            classes = tuple(f"{size}:{kind}:R:{count}" for count in range(6))
            labels = tuple(str(count + 1 if kind == "Del" else count) for count in range(6))
            heading = ">1bp deletion at repeats (repeat units)" if kind == "Del" else \
                ">1bp insertion at repeats (repeat units)"
            groups.append(ClassGroup(f"{size}{'+' if size == 5 else ''}", classes, labels[:5] + (labels[5] + "+",),
                                     colour, heading))
    for size, colour in zip(range(2, 6), ("#E2E2EF", "#B6B6D8", "#8683BD", "#61409B")):
        classes = tuple(name for name in INDEL_CLASSES if name.startswith(f"{size}:Del:M:"))
        labels = tuple(name.rsplit(":", 1)[1] for name in classes)
        if size == 5:
            labels = labels[:-1] + (labels[-1] + "+",)
        groups.append(ClassGroup(f"{size}{'+' if size == 5 else ''}", classes, labels, colour,
                                 "microhomology (length)"))
    return groups


def groups_of(kind: str) -> list[ClassGroup]:
    """The drawing groups of the DBS ("dbs") or ID ("id") spectrum."""
    return dbs_groups() if kind == "dbs" else indel_groups()


def classes_of(kind: str) -> tuple[str, ...]:
    """The class names of the DBS ("dbs") or ID ("id") catalogue, in COSMIC's order."""
    return DBS_CLASSES if kind == "dbs" else INDEL_CLASSES
