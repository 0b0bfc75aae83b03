# Memory guard for the dense engine. The compiled dense fits hold several
# n x n or (n + p) x (n + p) double matrices at once (the dense copy of the
# penalised system and its LU factors, the identity or the design [I | X] of
# the Newton fits, the Cox risk-set matrix, the dense penalty and weights
# handed over from R). Past the machine's memory the operating system kills R
# and the user loses the session; the guard refuses such a fit up front with
# an error that says how much it needs.

# Number of doubles that the dense path holds at its peak for n observations
# and p covariates: the family's dense squares (its `dense_doubles`, counted
# from R's side -- the dense penalty, the weights of least squares -- and
# from the core's: conversion copies, the embedded penalty, the dense system
# and its LU factors, the identity or design of the Newton fits, the
# risk-set matrix) and the vectors of length n + p.
dense_working_doubles <- function(n, p, family) {
  n <- as.numeric(n)
  p <- as.numeric(p)
  lomvara_family(family)$dense_doubles(n, p) + 20 * (n + p)
}

#' Memory guard of the dense engine
#'
#' Before a fit goes to the dense engine, \code{guard_dense_memory()} estimates the
#' memory that its working matrices need at their peak and stops with an error
#' naming that size when it exceeds the limit, instead of letting the
#' operating system end the R session.
#'
#' The dense engine holds several matrices of size n x n or (n + p) x (n + p)
#' at once: the dense copy of the penalised linear system and its LU factors,
#' the identity or the design matrix \code{[I | X]} of the logistic and Cox fits,
#' the Cox risk-set matrix, and the dense penalty (and for least squares the
#' weight matrix) passed from R. The estimate counts all of them, with 8 bytes
#' per element. The dense engine also cannot hold a matrix of more than
#' 4294967295 elements, so n + p above 65535 is refused whatever the limit.
#'
#' The limit is the option \code{lomvara.max_dense_bytes}, documented for users
#' on the package's help page (\code{?"lomvara-package"}): half of the physical
#' memory where it can be determined (Linux, macOS, Windows) and 8 GB otherwise;
#' \code{Inf} switches the guard off.
#'
#' @param n Number of observations (nodes with data).
#' @param p Number of covariates.
#' @param family One of \code{"gaussian"}, \code{"binomial"}, \code{"cox"}.
#' @return The estimated number of bytes, invisibly, when it is within the
#'   limit; otherwise an error of class \code{lomvara_memory_error}.
#' @noRd
guard_dense_memory <- function(n, p, family = "gaussian") {
  fam <- lomvara_family(family)
  if (is.null(fam$dense_doubles)) stop("the dense engine has no ", fam$name, " fit", call. = FALSE)
  family <- fam$name
  for (nm in c("n", "p")) {
    v <- get(nm)
    if (!is.numeric(v) || length(v) != 1L || is.na(v) || !is.finite(v) || v < 0) {
      stop("`", nm, "` must be a single non-negative number.", call. = FALSE)
    }
  }
  limit <- dense_memory_limit()
  need <- 8 * dense_working_doubles(n, p, family)
  if (n + p > 65535) {
    memory_error(sprintf(paste0(
      "The dense engine cannot fit n + p = %s (n = %s observations, p = %s covariates): ",
      "its matrices are limited to 65535 x 65535, and this fit would need about %s."),
      format(n + p, big.mark = ","), format(n, big.mark = ","), p, format_bytes(need)),
      need, limit)
  }
  if (need > limit) {
    memory_error(sprintf(paste0(
      "The dense %s fit with n = %s observations and p = %s covariates needs about %s of ",
      "working memory, more than the limit of %s (option lomvara.max_dense_bytes). ",
      "Use a smaller problem or raise the limit if the machine has the memory."),
      family, format(n, big.mark = ","), p, format_bytes(need), format_bytes(limit)),
      need, limit)
  }
  invisible(need)
}

memory_error <- function(msg, need, limit) {
  stop(structure(class = c("lomvara_memory_error", "error", "condition"),
                 list(message = msg, call = NULL, bytes_needed = need, bytes_limit = limit)))
}

# The limit in bytes: the option when set, else half the physical memory.
dense_memory_limit <- function() {
  opt <- getOption("lomvara.max_dense_bytes")
  if (!is.null(opt)) {
    if (!is.numeric(opt) || length(opt) != 1L || is.na(opt) || opt <= 0) {
      stop("option `lomvara.max_dense_bytes` must be a single positive number of bytes.",
           call. = FALSE)
    }
    return(as.numeric(opt))
  }
  total <- physical_memory_bytes()
  if (is.na(total)) 8 * 1024^3 else total / 2
}

physical_memory_bytes <- function() {
  out <- tryCatch({
    if (file.exists("/proc/meminfo")) {
      line <- grep("^MemTotal:", readLines("/proc/meminfo", n = 5L, warn = FALSE), value = TRUE)
      as.numeric(sub("^MemTotal:[[:space:]]*([0-9]+).*$", "\\1", line)) * 1024
    } else if (Sys.info()[["sysname"]] == "Darwin") {
      as.numeric(system2("sysctl", c("-n", "hw.memsize"), stdout = TRUE, stderr = FALSE))
    } else if (.Platform$OS.type == "windows") {
      as.numeric(utils::memory.limit()) * 1024^2
    } else {
      NA_real_
    }
  }, error = function(e) NA_real_, warning = function(w) NA_real_)
  if (length(out) != 1L || !is.finite(out) || out <= 0) NA_real_ else out
}

format_bytes <- function(x) {
  units <- c("bytes", "KB", "MB", "GB", "TB", "PB")
  k <- if (x < 1024) 0 else min(floor(log(x, 1024)), length(units) - 1)
  if (k == 0) sprintf("%.0f bytes", x) else sprintf("%.1f %s", x / 1024^k, units[k + 1])
}
