// The one source of the targets that own the precompiled headers (see
// cmake/Precompiled.cmake): the header is built with it.
