// Stands in for the sources of a subsystem library that has none yet.
