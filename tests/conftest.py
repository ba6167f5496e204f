import os

from hypothesis import HealthCheck, settings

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
