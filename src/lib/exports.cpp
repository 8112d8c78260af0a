// The exported functions of the library arrive with the C interface.
