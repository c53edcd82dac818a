"""The sub-commands of `mutcontextor`, one module each; `cli.COMMAND_NAMES` lists them."""
