"""Benchmark of the report page: its size and the time a real browser takes to draw it.

    python benchmarks/report_bench.py [--samples 500] [--signatures 20] [--repeats 3]

Makes the page of a seeded cohort (SBS-96 of `--samples` samples, a fit with `--signatures`
signatures, half of them active per sample) with the same renderer as `mutcontextor report`, and
opens it from file:// in headless Chromium through Selenium: the time from the start of navigation
to the page's script marking the body ready (every figure drawn), the best and the median of
`--repeats` loads. Needs chromium, chromedriver and selenium.
"""

from __future__ import annotations

import argparse
import shutil
import statistics
import tempfile
import time
from pathlib import Path

import numpy as np

from mutcontextor_tools.catalogue import mutation_classes
from mutcontextor_tools.report_page import CatalogueView, FitView, ReportContent, TableView, render_report


def cohort_page(samples: int, signatures: int, seed: int) -> str:
    rng = np.random.default_rng(seed)
    classes = mutation_classes(3)
    keys = [f"PD{10000 + i}a" for i in range(samples)]
    counts = rng.poisson(rng.lognormal(3, 1, size=(1, samples)), size=(len(classes), samples))
    exposures = rng.gamma(1.0, 200.0, size=(signatures, samples))
    exposures[rng.random(exposures.shape) < 0.5] = 0
    names = [f"SBS{i + 1}" for i in range(signatures)]
    run = TableView("run-files", "Files", ["File", "Format"], [[f"{key}.vcf.gz", "vcf"] for key in keys])
    content = ReportContent("Benchmark cohort", "kept ... variants", run,
                            [CatalogueView("SBS96", classes, keys, counts)],
                            [FitView("SBS96", names, keys, exposures, rng.random(samples))],
                            about=[("seed", str(seed))])
    return render_report(content)


def draw_times(path: Path, repeats: int) -> list[float]:
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    options = webdriver.ChromeOptions()
    options.binary_location = shutil.which("chromium")
    for flag in ("--headless=new", "--no-sandbox", "--disable-gpu", "--window-size=1400,2400"):
        options.add_argument(flag)
    driver = webdriver.Chrome(service=Service(shutil.which("chromedriver")), options=options)
    times = []
    try:
        for _ in range(repeats):
            start = time.perf_counter()
            driver.get(path.as_uri())  # returns once the load event has fired, after the inline script
            while driver.find_element("tag name", "body").get_attribute("data-ready") != "true":
                time.sleep(0.01)
            times.append(time.perf_counter() - start)
    finally:
        driver.quit()
    return times


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--samples", type=int, default=500)
    parser.add_argument("--signatures", type=int, default=20)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--seed", type=int, default=2026)
    arguments = parser.parse_args()
    with tempfile.TemporaryDirectory() as folder:
        page = Path(folder) / "report.html"
        started = time.perf_counter()
        page.write_text(cohort_page(arguments.samples, arguments.signatures, arguments.seed))
        made = time.perf_counter() - started
        times = draw_times(page, arguments.repeats)
        size = page.stat().st_size
    print(f"| samples | signatures | page size | made in | drawn in (best / median of {arguments.repeats}) |")
    print("|---:|---:|---:|---:|---:|")
    print(f"| {arguments.samples:,} | {arguments.signatures} | {size / 1e6:.2f} MB | {made:.2f} s | "
          f"{min(times):.2f} s / {statistics.median(times):.2f} s |")


if __name__ == "__main__":
    main()
