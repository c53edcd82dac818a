"""Fitting known mutational signatures to catalogues: the maths of `mutcontextor fit`, apart from the command.

The signature matrix S has one column per signature, each a profile over the classes that sums to
1. A sample's counts m are explained by exposures h >= 0 (mutations per signature) through the
reconstruction r = S h. Three methods find h:

- `nnls`: non-negative least squares, min |S h - m|, over every signature (scipy; `least_squares`).
- `sparse` (the default): maximum likelihood under the multinomial model of the counts, over a
  set of active signatures chosen by a bidirectional stepwise search (`likelihood`).
- `cosine` (for the benchmark): NNLS, then backward elimination of the signature whose removal
  lowers the cosine similarity of reconstruction and counts least, while that drop stays below
  `max_delta` (`least_squares`).

`sparse_thresholds` (`prior`) gives sparse its cohort prior: thresholds per signature and sample
from a first pass. `residual_p_values` (`residual`) tests whether each sample is worse explained
than its fitted signatures allow. `bootstrap` (`resampling`) refits multinomial resamples of each sample's counts; `summarise`
(`summary`) says how well a fit explains each sample; `rescale_to_opportunity` (`territory`)
moves signatures to a catalogue's territory.
"""

from __future__ import annotations

import importlib
from typing import TYPE_CHECKING, Any

# Log-likelihood gain (nats) a signature must bring to join the active set, and the largest loss
# that lets one leave. Chosen on the synthetic benchmark (docs/fitting.md, benchmarks/README.md).
DEFAULT_THRESHOLD = 4.0

# Cosine similarity a removal may cost in the cosine baseline (MutationalPatterns' default).
DEFAULT_MAX_DELTA = 0.004

METHODS = ("sparse", "nnls", "cosine")

# sparse fits catalogues of this many samples or more with the cohort prior (prior.py).
PRIOR_SAMPLES = 10

# Draws of the residual test, and the p-value under which a sample is flagged as unexplained.
# Calibrated on the realistic benchmark without signatures outside the reference (docs/fitting.md).
RESIDUAL_DRAWS = 200
RESIDUAL_LEVEL = 0.02
# Its seed when none is given, so that a summary is the same from run to run.
RESIDUAL_SEED = 0

if TYPE_CHECKING:
    from .least_squares import fit_cosine, fit_nnls
    from .likelihood import fit_sparse, fit_sparse_many, poisson_fit
    from .methods import fit_catalogue, fit_sample
    from .prior import cohort_thresholds, sparse_thresholds
    from .residual import deviance, residual_p_values
    from .resampling import BootstrapResult, bootstrap
    from .summary import FitSummary, summarise
    from .territory import rescale_to_opportunity

# The public names and the module of each: imported when first used, so that the constants above
# come without NumPy (the fit command's parser needs its defaults, not its maths).
_HOMES = {"fit_cosine": "least_squares", "fit_nnls": "least_squares", "fit_sparse": "likelihood",
          "fit_sparse_many": "likelihood", "poisson_fit": "likelihood", "fit_catalogue": "methods",
          "fit_sample": "methods", "cohort_thresholds": "prior", "sparse_thresholds": "prior",
          "deviance": "residual", "residual_p_values": "residual", "BootstrapResult": "resampling", "bootstrap": "resampling",
          "FitSummary": "summary", "summarise": "summary", "rescale_to_opportunity": "territory"}


def __getattr__(name: str) -> Any:
    home = _HOMES.get(name)
    if home is None:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    value = getattr(importlib.import_module(f"{__name__}.{home}"), name)
    globals()[name] = value
    return value


__all__ = ["DEFAULT_MAX_DELTA", "DEFAULT_THRESHOLD", "METHODS", "PRIOR_SAMPLES", "RESIDUAL_DRAWS", "RESIDUAL_LEVEL",
           "RESIDUAL_SEED", "BootstrapResult", "FitSummary", "bootstrap",
           "cohort_thresholds", "deviance", "fit_catalogue", "fit_cosine", "fit_nnls", "fit_sample", "fit_sparse",
           "fit_sparse_many", "poisson_fit", "rescale_to_opportunity", "residual_p_values", "sparse_thresholds",
           "summarise"]
