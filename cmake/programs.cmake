# the eight programs
