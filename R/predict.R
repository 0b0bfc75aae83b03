#' Predictions from a network-penalised fit
#'
#' Linear predictors or responses for observed nodes, for nodes of the
#' network without an observation, and for new nodes given their links.
#'
#' @section Intercepts of nodes without data:
#' A node without an observation gets the intercept that minimises the
#' network penalty \eqn{\sum a_{ij} (\alpha_i - \alpha_j)^2} given the fitted
#' intercepts: a weighted average of its neighbours' intercepts, found by one
#' sparse linear solve over all such nodes at once. This holds for nodes of
#' the network that had no observation (their intercepts are part of the fit)
#' and for new nodes given by \code{newlinks}, whose links may go to any node
#' of the network or to other new nodes. A node whose connected component
#' holds no fitted node (an isolated new node, for instance) gets the mean
#' intercept of the observed nodes.
#'
#' @param object a \code{"lomvara"} fit.
#' @param newdata data frame of covariates for a formula fit (one row per
#'   prediction).
#' @param newx matrix of covariates for a fit by the x / y interface.
#' @param node nodes to predict for, one per row of \code{newdata} /
#'   \code{newx} (for a formula fit possibly the name of a column of
#'   \code{newdata}); names of network nodes or of new nodes in
#'   \code{newlinks}. By default the row names of \code{newdata} /
#'   \code{newx}, or every node of the network (and the new ones) when there
#'   are no covariates.
#' @param newlinks links of new nodes: an edge list (two columns of node
#'   names, optionally a third of weights) in which every edge has at least
#'   one end that is not a node of the network.
#' @param s lambda values at which to predict; default the fit's path.
#'   Values between those of the path are interpolated linearly in lambda
#'   (beyond its ends, the end values are used), as \code{glmnet} does.
#' @param exact with \code{TRUE}, values of \code{s} off the path are fitted
#'   exactly by refitting the model with them added to the path (the data of
#'   the original call must be reachable from where \code{predict} is called).
#' @param newoffset offsets of the new rows, for a fit by the x / y
#'   interface with an \code{offset} (a formula fit takes its
#'   \code{offset()} terms and its \code{offset} argument from
#'   \code{newdata}).
#' @param type \code{"link"} (linear predictor), \code{"response"} (the
#'   mean: the probability for binomial, the expected count for poisson, the
#'   relative risk \eqn{\exp(\eta)} for Cox), \code{"class"} (binomial: 1
#'   where the probability exceeds 1/2, else 0) or \code{"coefficients"} (as
#'   \code{coef}); for Cox also the types of \code{predict.coxph}:
#'   \code{"lp"} (as \code{"link"}), \code{"risk"} (as \code{"response"}),
#'   \code{"expected"} (the expected number of events over each row's risk
#'   interval, from the baseline hazard of \code{\link{survfit.lomvara}}) and
#'   \code{"survival"} (\eqn{\exp(-}expected\eqn{)}), which need the rows'
#'   times: the fit's for its observations, else the \code{Surv()} response
#'   in \code{newdata}.
#' @param se.fit \code{TRUE} also returns standard errors, as
#'   \code{predict.glm} does: on the link scale the posterior standard
#'   deviation of the linear predictor, on the response scale that times the
#'   derivative of the mean (delta method). For nodes without data and new
#'   nodes it includes the penalty's conditional variance of their intercepts
#'   given the fitted ones (see \link{lomvara-inference}). Only at lambda values
#'   of the path (or refitted with \code{exact = TRUE}); not for \code{type =
#'   "class"}.
#' @param ... not used: an unknown argument is an error.
#'
#' @details Called with none of \code{newdata}, \code{newx}, \code{node}
#'   and \code{newlinks}, \code{predict} returns the fitted values of the
#'   observations (on the scale of \code{type}), padded with \code{NA} where
#'   the fit's \code{na.action} was \code{na.exclude}.
#'
#' @return A matrix with one row per prediction and one column per lambda,
#'   or a named vector when there is one lambda; with \code{se.fit = TRUE} a
#'   list of two such, \code{fit} and \code{se.fit}, and
#'   \code{residual.scale}, the square root of the scale (1 where the family
#'   has none to estimate), as \code{predict.glm} gives.
#' @seealso \code{\link{lomvara}}, \code{\link{cv_lomvara}}
#' @examples
#' # leave member 5 out, predict it from its ties
#' fit <- lomvara(y ~ x1 + x2, data = karate_sim[-5, ], network = karate,
#'                node = "node", lambda = 1)
#' predict(fit, newdata = karate_sim[5, ], node = "node")
#'
#' # a new member 35 with ties to members 1 and 2
#' predict(fit, newdata = data.frame(x1 = 0, x2 = 0), node = "35",
#'         newlinks = data.frame(from = 35, to = c(1, 2)))
#' @export
predict.lomvara <- function(object, newdata = NULL, newx = NULL, node = NULL,
                            newlinks = NULL, newoffset = NULL, s = NULL,
                            type = c("link", "response", "class", "coefficients"),
                            exact = FALSE, se.fit = FALSE, ...) {
  check_no_dots(..., fn = "predict.lomvara")
  fam <- lomvara_family(object$family)
  if (missing(type)) type <- "link"
  type <- check_choice(type, c("link", "response", "class", "coefficients",
                               names(fam$predict_aliases), fam$predict_types), "type")
  if (type %in% names(fam$predict_aliases)) type <- fam$predict_aliases[[type]]
  se.fit <- check_se_fit(se.fit, type, s, object, exact)
  if (se.fit && type %in% fam$predict_types) {
    stop_arg("se.fit", "is not available for type = \"", type, "\".")
  }
  if (type == "class" && is.null(fam$classify)) {
    stop_arg("type", "\"class\" is for binomial fits, not ", fam$name, ".")
  }
  if (type == "coefficients") return(coef.lomvara(object, s = s, exact = exact))
  at <- path_at(object, s, exact, parent.frame())
  object <- at$object
  s <- at$s
  scale <- function(eta, fitted = FALSE) {
    if (type %in% fam$predict_types) {
      return(fam$predict_type(type, eta, object, at, newdata, fitted))
    }
    switch(type, link = eta, response = fam$mean(eta), class = fam$classify(fam$mean(eta)))
  }
  alpha <- node_intercepts(object, newlinks, at$alpha)
  p <- ncol(object$x)
  if (is.null(newdata) && is.null(newx) && is.null(node) && is.null(newlinks)) {
    eta <- linear_predictors_at(object, at)
    rownames(eta) <- object$nodes[object$observed]
    if (se.fit) return(with_se(object, s, eta, object$observed, object$x, NULL, type, fitted = TRUE))
    out <- scale(eta, fitted = TRUE)
    colnames(out) <- lambda_names(s)
    out <- stats::napredict(object$na.action, out)
    return(drop_single(out))
  }
  if (!is.null(newdata) && !is.null(object$terms)) {
    node <- resolve_node(substitute(node), newdata, parent.frame())
  }
  nd <- new_design(object, newdata, newx, newoffset)
  X <- nd$X
  if (is.null(node)) {
    node <- if (!is.null(X) && !is.null(rownames(X)) && !is.null(newdata %||% newx)) rownames(X)
            else if (p == 0L && is.null(newdata %||% newx)) rownames(alpha)
  }
  if (is.null(node)) stop_arg("node", "is missing: give the node of each row of `newdata` / `newx`.")
  node <- check_node_names(node)
  idx <- match(node_key(node), rownames(alpha))
  if (anyNA(idx)) {
    stop_arg("node", "names nodes that are neither in the network nor in `newlinks`: ",
             paste(utils::head(unique(node_key(node)[is.na(idx)]), 5L), collapse = ", "), ".")
  }
  rows <- if (!is.null(X)) nrow(X) else if (!is.null(nd$offset)) length(nd$offset) else length(idx)
  if (p > 0L && is.null(X)) {
    stop_arg(if (is.null(object$terms)) "newx" else "newdata", "is needed: the fit has covariates.")
  }
  if (rows != length(idx)) stop_arg("node", "must have one entry per new row (", rows, ").")
  eta <- alpha[idx, , drop = FALSE]
  if (p > 0L) eta <- eta + X %*% at$beta
  off <- nd$offset
  if (is.null(off) && any(object$offset != 0)) {
    stop_arg(if (is.null(object$terms)) "newoffset" else "newdata",
             "must give the offsets of the new rows: the fit has an offset.")
  }
  if (!is.null(off)) eta <- eta + off
  rownames(eta) <- node_key(node)
  if (se.fit) return(with_se(object, s, eta, idx, X, newlinks, type))
  out <- scale(eta)
  colnames(out) <- lambda_names(s)
  drop_single(out)
}

# Linear predictors of the fit's own observations at interpolated lambdas.
linear_predictors_at <- function(object, at) {
  eta <- at$alpha[object$observed, , drop = FALSE] + object$x %*% at$beta + object$offset
  dimnames(eta) <- NULL
  eta
}

`%||%` <- function(a, b) if (is.null(a)) b else a

# The path at s as weights on its columns (length(lambda) x length(s)):
# linear in lambda between the two neighbouring fitted values, the end
# values beyond the path, as glmnet interpolates its coefficients.
path_weights <- function(s, lambda) {
  K <- length(lambda)
  W <- matrix(0, K, length(s))
  for (j in seq_along(s)) {
    v <- s[j]
    hit <- which(abs(lambda - v) <= 1e-10 * max(1, v))
    if (length(hit)) {
      W[hit[1L], j] <- 1
    } else if (v >= max(lambda)) {
      W[which.max(lambda), j] <- 1
    } else if (v <= min(lambda)) {
      W[which.min(lambda), j] <- 1
    } else {
      hi <- which(lambda == min(lambda[lambda > v]))[1L]
      lo <- which(lambda == max(lambda[lambda < v]))[1L]
      f <- (v - lambda[lo]) / (lambda[hi] - lambda[lo])
      W[hi, j] <- f
      W[lo, j] <- 1 - f
    }
  }
  W
}

# The fit refitted with the values of s added to its path (exact = TRUE),
# evaluated where the caller of coef() or predict() is, as update() would.
refit_at <- function(object, s, env) {
  call <- object$call
  call$lambda <- sort(unique(c(object$lambda, s)), decreasing = TRUE)
  tryCatch(eval(call, env), error = function(e) {
    stop_arg("exact", "= TRUE refits the model, which failed: ", conditionMessage(e),
             " (the data of the original call must be reachable from where coef() or ",
             "predict() is called).")
  })
}

# The fit's coefficients at s, interpolated along the path (or refitted).
path_at <- function(object, s, exact, env) {
  if (is.null(s)) s <- object$lambda
  check_s_values(s)
  exact <- check_flag(exact, "exact")
  if (exact && !all(on_path(s, object$lambda))) object <- refit_at(object, s, env)
  W <- path_weights(s, object$lambda)
  list(object = object, s = as.numeric(s), alpha = combine_columns(object$alpha, W),
       beta = combine_columns(object$beta, W))
}

# M %*% W using only the columns of M that a column of W weights (a failed
# lambda's NA coefficients do not spill into its neighbours).
combine_columns <- function(M, W) {
  out <- matrix(0, nrow(M), ncol(W), dimnames = list(rownames(M), NULL))
  for (j in seq_len(ncol(W))) {
    nz <- which(W[, j] != 0)
    out[, j] <- M[, nz, drop = FALSE] %*% W[nz, j]
  }
  out
}

match_lambda <- function(s, object) {
  vapply(s, function(v) which.min(abs(object$lambda - v)), integer(1))
}

lambda_names <- function(s) paste0("lambda=", signif(s, 4))

# Covariates and offsets of new data, built as the fit's were: for a formula
# fit from `newdata` through the fit's terms (offset() terms included) and
# its `offset` argument evaluated in `newdata`; for an x / y fit from `newx`
# and `newoffset`.
new_design <- function(object, newdata, newx, newoffset) {
  arg <- if (is.null(object$terms)) "newx" else "newdata"
  X <- NULL
  off <- NULL
  if (!is.null(object$terms)) {
    if (!is.null(newoffset)) stop_arg("newoffset", "is for fits by the x / y interface; give offsets in `newdata`.")
    if (is.null(newdata)) return(list(X = NULL, offset = NULL))
    if (!is.data.frame(newdata)) stop_arg("newdata", "must be a data frame.")
    tt <- stats::delete.response(object$terms)
    mf <- stats::model.frame(tt, newdata, na.action = stats::na.pass, xlev = object$xlevels)
    if (ncol(object$x) > 0L) {
      X <- stats::model.matrix(tt, mf, contrasts.arg = object$contrasts)
      X <- X[, colnames(X) != "(Intercept)", drop = FALSE]
    }
    off <- stats::model.offset(mf)
    if (!is.null(object$call$offset)) {
      extra <- eval(object$call$offset, newdata, environment(object$terms))
      off <- if (is.null(off)) extra else off + extra
    }
  } else {
    if (!is.null(newx) && ncol(object$x) > 0L) X <- check_x(newx, NROW(newx), "newx")
    if (!is.null(newoffset)) off <- check_obs_vector(newoffset, "newoffset", length(newoffset))
  }
  if (!is.null(X)) {
    if (ncol(X) != ncol(object$x)) {
      stop_arg(arg, "must have the ", ncol(object$x), " covariates of the fit, not ", ncol(X), ".")
    }
    if (anyNA(X)) stop_arg(arg, "must not contain NA covariates.")
  }
  if (!is.null(off) && (anyNA(off) || (!is.null(X) && length(off) != nrow(X)))) {
    stop_arg(arg, "must give a finite offset for each new row.")
  }
  list(X = X, offset = off)
}

# Intercepts (rows: network nodes, then new nodes) from those of the
# network's nodes, `alpha` (one column per lambda).
node_intercepts <- function(object, newlinks, alpha) {
  if (is.null(newlinks)) return(alpha)
  old <- object$nodes
  if (!is.data.frame(newlinks) && !is.matrix(newlinks)) {
    stop_arg("newlinks", "must be an edge list: two columns of node names and optionally a third of weights.")
  }
  if (NROW(newlinks) == 0L) {
    stop_arg("newlinks", "must be an edge list: two columns of node names and optionally a third of weights.")
  }
  # ends and weights by column name (from / to / weight, source / target)
  # where the columns have them, as networks are read
  cols <- tryCatch(edge_columns(newlinks), lomvara_argument_error = function(e) {
    stop_arg("newlinks", sub("^`network` ", "", conditionMessage(e)))
  })
  if (anyNA(cols$from) || anyNA(cols$to)) stop_arg("newlinks", "must not contain NA node names.")
  ends <- cbind(node_key(cols$from), node_key(cols$to))
  edges <- data.frame(from = ends[, 1], to = ends[, 2],
                      weight = if (is.null(cols$weight)) 1 else cols$weight,
                      stringsAsFactors = FALSE)
  if (any(ends[, 1] %in% old & ends[, 2] %in% old)) {
    stop_arg("newlinks", "must link new nodes only: an edge between two nodes of the network would change the fitted network.")
  }
  new <- setdiff(unique(c(ends)), old)
  A <- tryCatch(adjacency_of_edges(edges, c(old, new)),
                error = function(e) stop_arg("newlinks", "must have non-negative numeric weights in its third column."))
  Lnew <- Matrix::Diagonal(x = Matrix::rowSums(A)) - A
  known <- seq_along(old)
  unknown <- length(old) + seq_along(new)
  comp <- network_components(Lnew)
  reached <- unknown[comp[unknown] %in% comp[known[Matrix::rowSums(A)[known] > 0]]]
  lonely <- setdiff(unknown, reached)
  out <- matrix(NA_real_, length(old) + length(new), ncol(alpha), dimnames = list(c(old, new), NULL))
  out[known, ] <- alpha
  if (length(reached)) {
    out[reached, ] <- as.matrix(Matrix::solve(sub_laplacian(Lnew, reached),
                                              -as.matrix(laplacian_blocks(Lnew, reached, known) %*% alpha)))
  }
  if (length(lonely)) {
    obs <- unique(object$observed)
    out[lonely, ] <- rep(colMeans(alpha[obs, , drop = FALSE]), each = length(lonely))
  }
  out
}
