"""Wrappers that hosts put around a connection, a vector index or a lock (logging, tracing,
locking): objects of their own class that hand on what they lack to the object they wrap."""


class Proxy:
    """Its class is its own; every attribute it lacks is read from the wrapped object, and each call
    of a public method is recorded by name before it is passed on."""

    def __init__(self, target):
        object.__setattr__(self, "_target", target)
        object.__setattr__(self, "calls", [])

    def __getattr__(self, name):
        value = getattr(self._target, name)
        if name.startswith("_") or not callable(value):
            return value

        def recorded(*args, **kwargs):
            self.calls.append(name)
            return value(*args, **kwargs)
        return recorded


class MaskedProxy(Proxy):
    """A proxy that also claims the wrapped object's class, as transparent object proxies do:
    isinstance() believes it."""

    @property
    def __class__(self):
        return type(self._target)


class LockProxy(MaskedProxy):
    """A masked proxy of a lock that also records the `with` statements run on it."""

    def __enter__(self):
        self.calls.append("__enter__")
        return self._target.__enter__()

    def __exit__(self, *exc):
        self.calls.append("__exit__")
        return self._target.__exit__(*exc)


def recording_lock(lock):
    """A new lock of a subclass of the lock's class whose `with` statements are recorded in
    `calls`: a host's lock that logs or traces through inheritance rather than wrapping."""

    class RecordingLock(type(lock)):
        def __init__(self):
            super().__init__()
            self.calls = []

        def __enter__(self):
            self.calls.append("__enter__")
            return super().__enter__()

        def __exit__(self, *exc):
            self.calls.append("__exit__")
            return super().__exit__(*exc)

    return RecordingLock()


class SwallowingScope:
    """A `with` scope in a host's place (a lock, a transaction) that does what the scope it wraps
    does, then answers that it swallowed the error of its block; `swallowed` lists those errors.
    Every other attribute is the wrapped scope's."""

    def __init__(self, target):
        self._target, self.swallowed = target, []

    def __getattr__(self, name):
        return getattr(self._target, name)

    def __enter__(self):
        return self._target.__enter__()

    def __exit__(self, *exc):
        self._target.__exit__(*exc)
        if exc[0] is not None:
            self.swallowed.append(exc[0])
        return True
