"""Small helpers for the figures that bench and soak scripts print."""


def percentile(values, fraction):
    """The value at `fraction` (0..1) of the sorted values, nearest rank; a value of
    None (something that never came) counts as endless. None for no values."""
    if not values:
        return None
    ordered = sorted(values, key=lambda v: float("inf") if v is None else v)
    return ordered[min(len(ordered) - 1, max(0, round(fraction * (len(ordered) - 1))))]
