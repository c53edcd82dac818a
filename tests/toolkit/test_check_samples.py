"""What check calls samples: the columns a catalogue gets, named by the file they come from."""

from mutcontextor_tools import cli
from test_order import SEQUENCE, call_set, maf


def report(tmp_path, capfd, *paths):
    status = cli.main(["check", *map(str, paths), "--reference", str(tmp_path / "reference")])
    return status, capfd.readouterr().out.splitlines()


def test_a_merged_vcfs_normals_are_not_called_samples(tmp_path, make_reference, capfd):
    make_reference({"GRCh38": {"1": SEQUENCE}})
    # As `bcftools merge` of two tumour/normal pairs writes it: the normals carry no call.
    merged = call_set(tmp_path / "merged.vcf", ["T1", "N1", "T2", "N2"], ["T1", "T2", "T1"])

    status, lines = report(tmp_path, capfd, merged)

    assert status == 0
    samples = [line for line in lines if line.startswith("  samples: ")]
    assert samples == ["  samples: T1 (4 sample columns by genotype), T2 (4 sample columns by genotype)"]
    assert ("  sample columns with no call kept, so no column of the catalogue (normals of a merged VCF?): N1, N2"
            in lines)


def test_a_mafs_barcodes_are_named_beside_vcfs(tmp_path, make_reference, capfd):
    make_reference({"GRCh38": {"1": SEQUENCE}})
    vcf = call_set(tmp_path / "calls.vcf", ["A1", "A2", "A3"], ["A1", "A2", "A3"])
    others = maf(tmp_path / "others.maf", ["M1", "M2"])
    same = maf(tmp_path / "same.maf", ["A1", "A3"])

    _, lines = report(tmp_path, capfd, vcf, others)
    assert "  samples: M1, M2 (Tumor_Sample_Barcode column)" in lines

    _, lines = report(tmp_path, capfd, vcf, same)
    assert "  samples: A1, A2, A3, also samples of the VCFs (Tumor_Sample_Barcode column)" in lines
    assert not any(line.startswith("  samples: none") for line in lines)
