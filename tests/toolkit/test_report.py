"""`mutcontextor report`: the page's sections and data, its tables against `catalogue` and `fit` run alone,
bad input, and the page in a real browser (headless Chromium) when one is installed."""

import html.parser
import json
import os
import pathlib
import shutil

import pytest

from helpers import run_console
from peers import needs_browser

DATA = pathlib.Path(__file__).resolve().parents[2] / "examples" / "data"
VARIANTS = [str(DATA / "tumour.vcf.gz"), str(DATA / "cohort.maf")]
SIGNATURES = str(DATA / "signatures.tsv")
SECTIONS = ("run", "burden", "spectra", "exposures-SBS96", "fit-quality-SBS96", "doublets-indels", "strand-bias",
            "clusters", "about")
# Genes over parts of the example genome's two chromosomes, one on each strand.
GENES_BED = "chr1\t1000\t40000\tGENE1\t0\t+\nchr2\t5000\t30000\tGENE2\t0\t-\n"


class _Page(html.parser.HTMLParser):
    """The section ids and the embedded data of a report page."""

    def __init__(self) -> None:
        super().__init__()
        self.sections: list[str] = []
        self.scripts: list[str] = []
        self._in_data = False

    def handle_starttag(self, tag, attrs):
        attributes = dict(attrs)
        if tag == "section":
            self.sections.append(attributes["id"])
        self._in_data = tag == "script" and attributes.get("id") == "report-data"

    def handle_data(self, data):
        if self._in_data:
            self.scripts.append(data)

    def handle_endtag(self, tag):
        self._in_data = False


@pytest.fixture(scope="module")
def cohort(tmp_path_factory):
    """The bundled example's reference, and its report with tables, strands and clusters."""
    folder = tmp_path_factory.mktemp("report")
    (folder / "genes.bed").write_text(GENES_BED)
    done = run_console("reference", DATA / "genome.fa", "--build", "GRCh38", "--out", "ref", cwd=folder)
    assert done.returncode == 0, done.stderr
    done = run_console("report", *VARIANTS, "--reference", "ref", "--signatures", SIGNATURES, "--genes", "genes.bed",
                       "--clusters", "--output", "report.html", "--tables", "tables", cwd=folder)
    assert done.returncode == 0, done.stderr
    return folder


def _page(path):
    parser = _Page()
    parser.feed(path.read_text())
    return parser.sections, json.loads("".join(parser.scripts))


def test_the_page_has_every_section_and_the_cohorts_samples(cohort):
    sections, data = _page(cohort / "report.html")
    assert sections == list(SECTIONS)
    header = (cohort / "tables" / "SBS96.catalogue.tsv").read_text().splitlines()[0].split("\t")
    assert data["samples"] == header[1:]
    (fit,) = data["fits"]
    assert fit["samples"] == header[1:] and len(fit["exposures"]) == len(header) - 1


def test_the_tables_are_those_of_the_commands_run_alone(cohort):
    alone = [
        ("catalogue", *VARIANTS, "--reference", "ref", "--output", "sbs.tsv", "--dbs", "dbs.tsv", "--indels", "id.tsv"),
        # Doublets counted, so that adjacent substitutions leave the SBS rows as in the report's one pass.
        ("catalogue", *VARIANTS, "--reference", "ref", "--genes", "genes.bed", "--strand-all", "--output",
         "stranded.tsv", "--dbs", "stranded-dbs.tsv"),
        ("fit", "sbs.tsv", "--signatures", SIGNATURES, "--output", "exposures.tsv", "--summary", "summary.tsv"),
        ("strand-bias", "stranded.tsv", "--output", "bias.tsv"),
        ("clusters", *VARIANTS, "--reference", "ref", "--output", "foci.tsv"),
    ]
    for arguments in alone:
        done = run_console(*arguments, cwd=cohort)
        assert done.returncode == 0, done.stderr
    pairs = {"SBS96.catalogue.tsv": "sbs.tsv", "DBS78.catalogue.tsv": "dbs.tsv", "ID83.catalogue.tsv": "id.tsv",
             "SBS192.catalogue.tsv": "stranded.tsv", "SBS96.exposures.tsv": "exposures.tsv",
             "SBS96.fit-summary.tsv": "summary.tsv", "strand-bias.tsv": "bias.tsv", "foci.tsv": "foci.tsv"}
    assert sorted(path.name for path in (cohort / "tables").iterdir()) == sorted(pairs)
    for table, made_alone in pairs.items():
        assert (cohort / "tables" / table).read_bytes() == (cohort / made_alone).read_bytes(), table


@pytest.mark.parametrize("change, message", [
    (("--signatures", "absent.tsv"), "absent.tsv: No such file or directory"),
    (("--context", "5"), "report draws the 96-class catalogue of context 3, not of context 5"),
], ids=["missing table", "context"])
def test_bad_input_is_one_line_and_no_page(cohort, change, message):
    arguments = ["report", *VARIANTS, "--reference", "ref", "--signatures", SIGNATURES, "--output", "bad.html"]
    option = arguments.index(change[0]) if change[0] in arguments else None
    if option is None:
        arguments.extend(change)
    else:
        arguments[option + 1] = change[1]
    done = run_console(*arguments, cwd=cohort)
    assert done.returncode == 1
    assert done.stderr.splitlines() == [f"mutcontextor report: {message}"]
    assert not (cohort / "bad.html").exists()


@needs_browser
def test_the_page_in_a_real_browser(cohort):
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.support.ui import Select

    options = webdriver.ChromeOptions()
    options.binary_location = shutil.which("chromium")
    for flag in ("--headless=new", "--no-sandbox", "--disable-gpu", "--window-size=1400,2400"):
        options.add_argument(flag)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    driver = webdriver.Chrome(service=Service(shutil.which("chromedriver")), options=options)
    try:
        driver.get((cohort / "report.html").as_uri())
        assert driver.find_element("tag name", "body").get_attribute("data-ready") == "true"
        sections = [element.get_attribute("id") for element in driver.find_elements("css selector", "section")]
        assert sections == list(SECTIONS)
        _, data = _page(cohort / "report.html")
        (fit,) = data["fits"]
        assert len(driver.find_elements("css selector", "#figure-exposures-SBS96 rect title")) > 0
        # Sorting by a signature puts the samples in the order of its share, largest first.
        signature = fit["signatures"][-1]
        Select(driver.find_element("id", "sort-exposures-SBS96")).select_by_value(signature)
        order = json.loads(driver.find_element("id", "figure-exposures-SBS96").get_attribute("data-order"))
        column = fit["signatures"].index(signature)
        share = {sample: row[column] / sum(row) if sum(row) else 0.0
                 for sample, row in zip(fit["samples"], fit["exposures"])}
        assert order == sorted(fit["samples"], key=lambda sample: (-share[sample], fit["samples"].index(sample)))
        errors = [entry for entry in driver.get_log("browser") if entry["level"] == "SEVERE"]
        assert errors == []
        artefacts = pathlib.Path(os.environ.get("MUTCONTEXTOR_TEST_ARTEFACTS", cohort))
        artefacts.mkdir(parents=True, exist_ok=True)
        assert driver.save_screenshot(str(artefacts / "report.png"))
    finally:
        driver.quit()
