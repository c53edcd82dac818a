"""Command-line toolkit around the mutcontextor extension module.

`mutcontextor reference` builds the reference directory that the module reads from FASTA files,
`mutcontextor annotate` writes the module's rows as text, `mutcontextor catalogue` counts them into
a mutation-class matrix (and draws its spectrum), and `mutcontextor check` explains what the module
will make of a set of variant files before it is run.
"""
