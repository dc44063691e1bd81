"""The module's tests: those marked statistical measure a rule or a deviation over many noise
realisations (the Release suite runs them; the others run in every build)."""


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "statistical: measures a rule or a deviation over many noise realisations")
