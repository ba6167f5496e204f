import os
import tempfile

from hypothesis import HealthCheck, settings
from hypothesis.configuration import set_hypothesis_home_dir

# Hypothesis keeps caches under its home directory, by default in the working
# directory; keep them out of the checkout.
set_hypothesis_home_dir(os.path.join(tempfile.gettempdir(), "rankvane-hypothesis"))

# Derandomised and without an example database, so runs are reproducible and
# nothing is written into the working directory. HYPOTHESIS_PROFILE=thorough
# digs deeper; =quick keeps sanitizer builds affordable.
_common = dict(
    derandomize=True,
    database=None,
    deadline=None,
    print_blob=True,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large],
)
settings.register_profile("default", max_examples=60, **_common)
settings.register_profile("quick", max_examples=15, **_common)
settings.register_profile("thorough", max_examples=600, **_common)
settings.load_profile(os.environ.get("HYPOTHESIS_PROFILE", "default"))
