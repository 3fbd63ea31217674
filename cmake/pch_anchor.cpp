// The one source of the target that owns the test programs' precompiled header.
