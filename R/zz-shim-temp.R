sparse_engine_path <- function(...) stop("the sparse engine is not built")
