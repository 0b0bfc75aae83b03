# Argument checks used at the boundary of every exported function. Each
# helper names the argument and says what was expected, and returns the value
# (possibly coerced) so that calls read `x <- check_*(x)`.

#' Argument checks of the exported functions
#'
#' Every exported function checks its arguments before any computation, and
#' a bad argument stops with an error of class
#' \code{"lomvara_argument_error"} whose message starts with the name of the
#' argument in backquotes (for example "\code{`lambda` must be a
#' non-negative number or a vector of them.}"); the condition's
#' \code{argument} field holds the name. The compiled code is reached only
#' with checked values. The table lists what is checked.
#'
#' \tabular{lll}{
#' \strong{function} \tab \strong{argument} \tab \strong{checked} \cr
#' \code{network_laplacian} \tab \code{network} \tab an adjacency matrix (base or \pkg{Matrix}; numeric or logical; square, at least one node, no NA or infinite entries, symmetric unless \code{symmetrize} says how to make it so, non-negative weights, or a graph Laplacian; distinct node names), an edge list (columns \code{from} / \code{to} / \code{weight} or \code{source} / \code{target} by name, else by position; no NA names; finite non-negative weights), an \code{igraph} graph, an \pkg{spdep} \code{nb} or \code{listw} list, an \pkg{sf} \code{sgbp} list or a list of polygons \cr
#' \tab \code{nodes} \tab character, numeric or factor; no NA; distinct; the node names of an adjacency matrix, a superset of an edge list's \cr
#' \tab \code{symmetrize} \tab one of \code{"none"}, \code{"max"}, \code{"min"}, \code{"mean"} \cr
#' \code{lomvara} \tab \code{formula} / \code{x} \tab a formula (formula method; \code{strata()} for Cox only, \code{cluster()}, \code{frailty()} and \code{tt()} refused by name); otherwise \code{NULL} or a numeric matrix, data frame or vector with one row per observation, finite values; covariates that the node intercepts make unidentifiable are refused by name \cr
#' \tab \code{data} \tab a data frame (or list or environment) \cr
#' \tab \code{y} \tab given; at least one observation; gaussian: numeric and finite; binomial: 0/1, logical, a two-level factor, proportions in [0, 1] or a two-column matrix of successes and failures, no NA; poisson: non-negative counts; Cox: a \code{Surv} object of type right or counting, or a two-column numeric matrix, finite times, start before stop, status 0/1, at least one event \cr
#' \tab \code{network} \tab given; as for \code{network_laplacian} \cr
#' \tab \code{node} \tab one per observation; character, numeric or factor; no NA; every name a node of the network (numbers matched by value); when missing, row names that are node names, else an error: rows are never matched by position \cr
#' \tab \code{family} \tab one of \code{"gaussian"}, \code{"binomial"}, \code{"poisson"}, \code{"cox"}, or a \pkg{stats} family object with its canonical link \cr
#' \tab \code{engine} \tab one of the listed strings, and an engine that can fit the problem \cr
#' \tab \code{weights} \tab numeric, one per observation, finite, non-negative, not all zero \cr
#' \tab \code{offset} \tab numeric, one per observation, finite \cr
#' \tab \code{strata} \tab one per observation, no NA (Cox) \cr
#' \tab \code{lambda} \tab \code{NULL} or numeric, non-empty, finite, non-negative, no repeated values; 0 only where the covariates stay identified \cr
#' \tab \code{nlambda} \tab a whole number from 1 to 10000 \cr
#' \tab \code{lambda.min.ratio} \tab a number in [1e-12, 1] \cr
#' \tab \code{ridge} \tab \code{NULL} or a finite number >= 0 \cr
#' \tab \code{control} \tab a \code{lomvara_control()} object, or a list of its named arguments only \cr
#' \tab \code{...} \tab empty: an unknown (for example misspelt) argument is an error that names the function \cr
#' \code{lomvara_control} \tab \code{tol}, \code{score_tol}, \code{cg_tol} \tab \code{NULL} (\code{tol}) or a finite number >= 0 (\code{cg_tol} in [1e-16, 1]) \cr
#' \tab \code{max_iter}, \code{cg_max_iter}, \code{df_probes} \tab \code{NULL} (not \code{df_probes}) or a whole number from 1 to \code{.Machine$integer.max} \cr
#' \tab \code{verbose}, \code{df} \tab \code{TRUE} or \code{FALSE} \cr
#' \tab \code{solver} \tab one of \code{"auto"}, \code{"cholesky"}, \code{"cg"} \cr
#' \code{cv_lomvara} \tab \code{x}, \code{...} \tab as for \code{lomvara} \cr
#' \tab \code{nfolds} \tab a whole number from 2 to the number of nodes (or observations) to split (checked whenever given) \cr
#' \tab \code{foldid} \tab numeric, one whole number per observation, no NA, at least two folds (and two on which the loss can be measured); with \code{fold_by = "node"} one fold per node \cr
#' \tab \code{type.measure} \tab one of the listed strings, valid for the family \cr
#' \tab \code{fold_by} \tab \code{"node"} or \code{"observation"} \cr
#' \tab \code{keep}, \code{progress} \tab \code{TRUE} or \code{FALSE} \cr
#' \code{coef}, \code{predict} \tab \code{s} \tab numeric, finite, non-negative; values between those of the path are interpolated (\code{exact = TRUE} refits); for cross-validation fits also \code{"lambda.1se"} or \code{"lambda.min"} \cr
#' \code{fitted}, \code{residuals}, \code{logLik}, \code{deviance}, \code{summary}, \code{sigma} \tab \code{s} \tab lambda values of the fit's path (a single one where the method needs it) \cr
#' \tab \code{type} \tab one of the listed strings (residual types by family) \cr
#' \tab \code{...} \tab empty: an unknown argument is an error that names the method \cr
#' \code{predict} \tab \code{newdata} / \code{newx} \tab the covariates (and offsets) of the fit, one row per prediction \cr
#' \tab \code{node} \tab character, numeric or factor, no NA; nodes of the network or of \code{newlinks}; one per new row \cr
#' \tab \code{newlinks} \tab a data frame or matrix of two columns of node names (no NA) and optionally non-negative weights; every edge has an end outside the network \cr
#' \tab \code{newoffset} \tab x / y fits with an offset: one finite value per new row \cr
#' }
#'
#' Two limits protect the session rather than the model: a fit whose dense
#' working matrices would exceed \code{getOption("lomvara.max_dense_bytes")}
#' is refused before they are allocated (the automatic engine choice then
#' takes the sparse engine), and every iterative fit can be interrupted
#' (Ctrl-C, or Esc in the GUI), which stops it at its next iteration and
#' leaves R usable.
#'
#' @name argument-checks
#' @aliases lomvara-checks
NULL

stop_arg <- function(name, ...) {
  msg <- paste0("`", name, "` ", ...)
  stop(structure(class = c("lomvara_argument_error", "error", "condition"),
                 list(message = msg, call = NULL, argument = name)))
}

# A single finite number, optionally an integer, within [lower, upper]. A
# whole number must also fit R's integers.
check_number <- function(x, name, lower = -Inf, upper = Inf, integer = FALSE) {
  what <- if (integer) "a single whole number" else "a single number"
  if (integer) upper <- min(upper, .Machine$integer.max)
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
  if (!is.numeric(x) || length(x) != n || !all_finite(x)) {
    stop_arg(name, "must be a numeric vector of ", n, " finite values (one per observation).")
  }
  if (positive && any(x <= 0)) stop_arg(name, "must contain positive values only.")
  as.numeric(x)
}

# Whether every element of a numeric (or logical) vector or matrix is finite,
# in one pass without a logical copy of the data.
all_finite <- function(x) .Call(lomvara_all_finite, x)

# Covariate matrix: numeric, finite, one row per observation (or NULL).
check_x <- function(x, n, name = "x") {
  if (is.null(x)) return(matrix(0, n, 0L))
  if (is.data.frame(x)) x <- as.matrix(x)
  if (is.vector(x) && is.numeric(x)) x <- matrix(x, ncol = 1L, dimnames = list(NULL, name))
  if (!is.matrix(x) || !is.numeric(x)) stop_arg(name, "must be a numeric matrix of covariates.")
  if (nrow(x) != n) stop_arg(name, "must have one row per observation (", n, "), not ", nrow(x), ".")
  if (!all_finite(x)) stop_arg(name, "must contain finite values only (no NA).")
  if (!is.double(x)) storage.mode(x) <- "double"
  if (ncol(x) > 0L && is.null(colnames(x))) colnames(x) <- paste0("x", seq_len(ncol(x)))
  x
}

# Case weights: one per observation, finite, non-negative, not all zero.
check_case_weights <- function(weights, n) {
  if (is.null(weights)) return(rep(1, n))
  w <- check_obs_vector(weights, "weights", n)
  if (any(w < 0)) stop_arg("weights", "must be non-negative.")
  if (!any(w > 0)) stop_arg("weights", "must not all be zero.")
  w
}

check_strata <- function(strata, n) {
  if (length(strata) != n || anyNA(strata)) {
    stop_arg("strata", "must give the stratum of each of the ", n, " observations, without NA.")
  }
  strata
}

# Observation-to-node matching: returns the position of each observation's
# node among `nodes` (a node may carry several observations). Numbers are
# matched by value, never through scientific notation.
# With `numbered` the nodes are named "1", "2", ... by their positions (a
# network without names): node numbers are then their positions, found
# without writing them out as names.
check_node <- function(node, nodes, n, numbered = FALSE) {
  if (is.factor(node)) node <- as.character(node)
  if (!(is.character(node) || is.numeric(node)) || length(node) != n || anyNA(node)) {
    stop_arg("node", "must give the network node of each of the ", n,
             " observations (names or numbers of nodes, no NA).")
  }
  if (numbered && is.numeric(node)) {
    N <- length(nodes)
    # min() and max() spare the logical vectors of a comparison per observation
    if (min(node) >= 1 && max(node) <= N) {
      if (is.integer(node)) return(node)
      if (all(node == trunc(node))) return(as.integer(node))
    }
  }
  idx <- match(node_key(node), nodes)
  if (anyNA(idx)) {
    bad <- unique(node_key(node)[is.na(idx)])
    stop_arg("node", "names nodes that are not in the network: ",
             paste(utils::head(bad, 5L), collapse = ", "), if (length(bad) > 5L) ", ...", ".")
  }
  idx
}

check_control <- function(control) {
  if (!inherits(control, "lomvara_control")) {
    if (!is.list(control) || is.data.frame(control)) {
      stop_arg("control", "must be a list made by lomvara_control().")
    }
    known <- names(formals(lomvara_control))
    nm <- names(control)
    if (length(control) && (is.null(nm) || any(!nzchar(nm)) || !all(nm %in% known))) {
      bad <- if (is.null(nm)) "unnamed elements" else paste(ifelse(nzchar(nm), nm, "<unnamed>")[!nm %in% known | !nzchar(nm)], collapse = ", ")
      stop_arg("control", "must be a list made by lomvara_control(), with elements among ",
               paste(known, collapse = ", "), "; not: ", bad, ".")
    }
    control <- do.call(lomvara_control, control)
  }
  control
}

# Arguments that reached `...` of a function that has no use for them: a
# misspelt argument name would otherwise be ignored without a word.
check_no_dots <- function(..., fn) {
  if (...length() == 0L) return(invisible())
  nm <- names(list(...))
  if (is.null(nm)) nm <- rep("", ...length())
  nm[!nzchar(nm)] <- "(unnamed)"
  stop("unknown argument", if (length(nm) > 1L) "s", " to ", fn, "(): ",
       paste0("`", nm, "`", collapse = ", "), ".", call. = FALSE)
}

# Node names or numbers given by the user (predict's `node`).
check_node_names <- function(node, name = "node") {
  if (is.factor(node)) node <- as.character(node)
  if (!(is.character(node) || is.numeric(node)) || anyNA(node)) {
    stop_arg(name, "must be a vector of node names or numbers without NA.")
  }
  node
}

check_s <- function(s, object) {
  if (is.null(s)) return(object$lambda)
  check_s_values(s)
  miss <- s[!on_path(s, object$lambda)]
  if (length(miss)) {
    stop_arg("s", "must be lambda values of the fit; not fitted: ",
             paste(signif(miss, 4), collapse = ", "), ". Refit with `lambda` including them ",
             "(coef() and predict() interpolate, or refit with exact = TRUE).")
  }
  as.numeric(s)
}

check_s_values <- function(s) {
  if (!is.numeric(s) || length(s) == 0L || anyNA(s) || any(!is.finite(s)) || any(s < 0)) {
    stop_arg("s", "must be one or more non-negative lambda values.")
  }
  invisible(s)
}

on_path <- function(s, lambda) {
  vapply(s, function(v) any(abs(lambda - v) <= 1e-10 * max(1, v)), logical(1))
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
