"""The sub-commands of `mutcontextor`, one module each."""
