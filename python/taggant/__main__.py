# SPDX-License-Identifier: Apache-2.0
"""`python3 -m taggant`: points at the cluster scan."""

import sys

print("usage: python3 -m taggant.distributed [--scheduler ADDRESS] -i ROOT --json OUT", file=sys.stderr)
sys.exit(2)
