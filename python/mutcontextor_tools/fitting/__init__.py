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

`bootstrap` (`resampling`) refits multinomial resamples of each sample's counts; `summarise`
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

if TYPE_CHECKING:
    from .least_squares import fit_cosine, fit_nnls
    from .likelihood import fit_sparse, fit_sparse_many, poisson_fit
    from .methods import fit_catalogue, fit_sample
    from .resampling import BootstrapResult, bootstrap
    from .summary import FitSummary, summarise
    from .territory import rescale_to_opportunity

# The public names and the module of each: imported when first used, so that the constants above
# come without NumPy (the fit command's parser needs its defaults, not its maths).
_HOMES = {"fit_cosine": "least_squares", "fit_nnls": "least_squares", "fit_sparse": "likelihood",
          "fit_sparse_many": "likelihood", "poisson_fit": "likelihood", "fit_catalogue": "methods",
          "fit_sample": "methods", "BootstrapResult": "resampling", "bootstrap": "resampling",
          "FitSummary": "summary", "summarise": "summary", "rescale_to_opportunity": "territory"}


def __getattr__(name: str) -> Any:
    home = _HOMES.get(name)
    if home is None:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    value = getattr(importlib.import_module(f"{__name__}.{home}"), name)
    globals()[name] = value
    return value


__all__ = ["DEFAULT_MAX_DELTA", "DEFAULT_THRESHOLD", "METHODS", "BootstrapResult", "FitSummary", "bootstrap",
           "fit_catalogue", "fit_cosine", "fit_nnls", "fit_sample", "fit_sparse", "fit_sparse_many", "poisson_fit",
           "rescale_to_opportunity", "summarise"]
