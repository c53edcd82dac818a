"""Command-line toolkit around the mutcontextor extension module.

`mutcontextor reference` builds the reference directory that the module reads from FASTA files,
`mutcontextor annotate` writes the module's rows as text, `mutcontextor catalogue` counts them into
a mutation-class matrix (and draws its spectrum), `mutcontextor check` explains what the module
will make of a set of variant files before it is run, `mutcontextor fit` explains a catalogue by
known signatures, and `mutcontextor opportunity` counts the trinucleotides of a genome or a region
set. `cli` holds the command table; `failures` the extension's failures and their explanation.
"""
