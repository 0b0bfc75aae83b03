# Argument checks used at the boundary of every exported function. Each
# helper names the argument and says what was expected, and returns the value
# (possibly coerced) so that calls read `x <- check_*(x)`.

stop_arg <- function(name, ...) {
  stop("`", name, "` ", ..., call. = FALSE)
}

# A single finite number, optionally an integer, within [lower, upper].
check_number <- function(x, name, lower = -Inf, upper = Inf, integer = FALSE) {
  what <- if (integer) "a single whole number" else "a single number"
  if (!is.numeric(x) || length(x) != 1L || is.na(x) || !is.finite(x)) {
    stop_arg(name, "must be ", what, bounds_text(lower, upper), ".")
  }
  if (integer && x != round(x)) stop_arg(name, "must be ", what, bounds_text(lower, upper), ".")
  if (x < lower || x > upper) stop_arg(name, "must be ", what, bounds_text(lower, upper), ".")
  if (integer) as.integer(x) else as.numeric(x)
}

bounds_text <- function(lower, upper) {
  if (is.finite(lower) && is.finite(upper)) return(paste0(" between ", lower, " and ", upper))
  if (is.finite(lower)) return(paste0(" >= ", lower))
  if (is.finite(upper)) return(paste0(" <= ", upper))
  ""
}

check_flag <- function(x, name) {
  if (!is.logical(x) || length(x) != 1L || is.na(x)) stop_arg(name, "must be TRUE or FALSE.")
  x
}

check_lambda <- function(lambda) {
  if (is.null(lambda)) return(NULL)
  if (!is.numeric(lambda) || length(lambda) == 0L || anyNA(lambda) ||
      any(!is.finite(lambda)) || any(lambda < 0)) {
    stop_arg("lambda", "must be a non-negative number or a vector of them.")
  }
  if (anyDuplicated(lambda)) stop_arg("lambda", "must not contain repeated values.")
  sort(as.numeric(lambda), decreasing = TRUE)
}

# A numeric vector of one value per observation, all finite (and positive if asked).
check_obs_vector <- function(x, name, n, positive = FALSE) {
  if (!is.numeric(x) || length(x) != n || anyNA(x) || any(!is.finite(x))) {
    stop_arg(name, "must be a numeric vector of ", n, " finite values (one per observation).")
  }
  if (positive && any(x <= 0)) stop_arg(name, "must contain positive values only.")
  as.numeric(x)
}

# Covariate matrix: numeric, finite, one row per observation (or NULL).
check_x <- function(x, n, name = "x") {
  if (is.null(x)) return(matrix(0, n, 0L))
  if (is.data.frame(x)) x <- as.matrix(x)
  if (is.vector(x) && is.numeric(x)) x <- matrix(x, ncol = 1L, dimnames = list(NULL, name))
  if (!is.matrix(x) || !is.numeric(x)) stop_arg(name, "must be a numeric matrix of covariates.")
  if (nrow(x) != n) stop_arg(name, "must have one row per observation (", n, "), not ", nrow(x), ".")
  if (anyNA(x) || any(!is.finite(x))) stop_arg(name, "must contain finite values only (no NA).")
  storage.mode(x) <- "double"
  if (ncol(x) > 0L && is.null(colnames(x))) colnames(x) <- paste0("x", seq_len(ncol(x)))
  x
}

# Response by family. Returns list(y, delta): y numeric, delta event indicator
# (Cox only, NULL otherwise).
check_response <- function(y, family, name = "y") {
  if (family == "cox") {
    if (inherits(y, "Surv")) {
      if (attr(y, "type") != "right") stop_arg(name, "must be right-censored survival times, Surv(time, status).")
      y <- unclass(y)[, 1:2, drop = FALSE]
    }
    if (!is.matrix(y) || ncol(y) != 2L || !is.numeric(y)) {
      stop_arg(name, "must be a Surv(time, status) object or a two-column matrix of times and 0/1 status for family = \"cox\".")
    }
    if (anyNA(y) || any(!is.finite(y[, 1]))) stop_arg(name, "must have finite times and no NA.")
    if (any(y[, 1] < 0)) stop_arg(name, "must have non-negative times.")
    if (!all(y[, 2] %in% c(0, 1))) stop_arg(name, "must have a status of 0 (censored) or 1 (event).")
    if (!any(y[, 2] == 1)) stop_arg(name, "must contain at least one event.")
    return(list(y = as.numeric(y[, 1]), delta = as.numeric(y[, 2])))
  }
  if (is.matrix(y) && ncol(y) == 1L) y <- drop(y)
  if (family == "binomial") {
    if (is.factor(y)) {
      if (nlevels(y) != 2L) stop_arg(name, "must be a factor with exactly two levels for family = \"binomial\".")
      y <- as.numeric(y == levels(y)[2L])
    } else if (is.logical(y)) {
      y <- as.numeric(y)
    }
    if (!is.numeric(y) || anyNA(y) || !all(y %in% c(0, 1))) {
      stop_arg(name, "must be 0/1, logical or a two-level factor (no NA) for family = \"binomial\".")
    }
    return(list(y = as.numeric(y), delta = NULL))
  }
  if (!is.numeric(y) || anyNA(y) || any(!is.finite(y))) {
    stop_arg(name, "must be a numeric vector of finite values for family = \"gaussian\".")
  }
  list(y = as.numeric(y), delta = NULL)
}

# Observation-to-node matching: returns the position of each observation's
# node among `nodes`.
check_node <- function(node, nodes, n) {
  if (is.factor(node)) node <- as.character(node)
  if (!(is.character(node) || is.numeric(node)) || length(node) != n || anyNA(node)) {
    stop_arg("node", "must give the network node of each of the ", n,
             " observations (names or numbers of nodes, no NA).")
  }
  idx <- match(as.character(node), nodes)
  if (anyNA(idx)) {
    bad <- unique(as.character(node)[is.na(idx)])
    stop_arg("node", "names nodes that are not in the network: ",
             paste(utils::head(bad, 5L), collapse = ", "), if (length(bad) > 5L) ", ...", ".")
  }
  if (anyDuplicated(idx)) {
    bad <- unique(nodes[idx[duplicated(idx)]])
    stop_arg("node", "must name each node at most once (one observation per node); repeated: ",
             paste(utils::head(bad, 5L), collapse = ", "), if (length(bad) > 5L) ", ...", ".")
  }
  idx
}

check_control <- function(control) {
  if (!inherits(control, "lomvara_control")) {
    if (!is.list(control)) stop_arg("control", "must be a list made by lomvara_control().")
    control <- do.call(lomvara_control, control)
  }
  control
}

check_s <- function(s, object) {
  if (is.null(s)) return(object$lambda)
  if (!is.numeric(s) || length(s) == 0L || anyNA(s) || any(s < 0)) {
    stop_arg("s", "must be one or more non-negative lambda values.")
  }
  miss <- s[!vapply(s, function(v) any(abs(object$lambda - v) <= 1e-10 * max(1, v)), logical(1))]
  if (length(miss)) {
    stop_arg("s", "must be lambda values of the fit; not fitted: ",
             paste(signif(miss, 4), collapse = ", "), ". Refit with `lambda` including them.")
  }
  as.numeric(s)
}

check_single_s <- function(s, object) {
  if (is.null(s)) {
    if (length(object$lambda) != 1L) {
      stop_arg("s", "must be a single lambda value when the fit has a path of ",
               length(object$lambda), " values.")
    }
    return(object$lambda)
  }
  if (length(s) != 1L) stop_arg("s", "must be a single lambda value.")
  check_s(s, object)
}

# One of a set of strings; the first is the default when `x` is the full set.
check_choice <- function(x, choices, name) {
  if (identical(x, choices)) return(choices[1L])
  if (!is.character(x) || length(x) != 1L || !x %in% choices) {
    stop_arg(name, "must be one of ", paste0("\"", choices, "\"", collapse = ", "), ".")
  }
  x
}
