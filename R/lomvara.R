#' Regression with network-penalised node intercepts
#'
#' Fits a regression model in which every node of a network has an intercept
#' of its own, the intercepts of linked nodes are pulled together by a
#' penalty built from the graph Laplacian, and covariates have shared,
#' unpenalised coefficients. A whole path of penalty weights is fitted at once.
#'
#' @section Objective and the scale of lambda:
#' With linear predictor \eqn{\eta_i = \alpha_{v(i)} + x_i'\beta} for
#' observation \eqn{i} on node \eqn{v(i)}, and penalty matrix \eqn{P}
#' (the graph Laplacian \eqn{L}, see below for unobserved nodes and
#' \code{ridge}):
#' \itemize{
#' \item \code{"gaussian"} minimises \eqn{\sum_i w_i (y_i - \eta_i)^2 +
#'   \lambda \alpha' P \alpha};
#' \item \code{"binomial"} maximises the log-likelihood
#'   \eqn{\sum_i y_i \eta_i - \log(1 + e^{\eta_i})} minus
#'   \eqn{(\lambda/2) \alpha' P \alpha};
#' \item \code{"cox"} maximises the Breslow log partial likelihood minus
#'   \eqn{(\lambda/2) \alpha' P \alpha}.
#' }
#' For \code{ridge = 0} this is the Markov-random-field smooth of \pkg{mgcv},
#' \code{gam(y ~ x + s(node, bs = "mrf", xt = list(penalty = L)), sp = lambda,
#' control = gam.control(scalePenalty = FALSE))}, with the same value of
#' lambda (gaussian with unit scale and binomial).
#'
#' @section Nodes, observations and the network:
#' Each observation belongs to one node, matched by name through \code{node}
#' (or the row names); a node has \strong{at most one observation}. Repeated
#' observations of a node are refused: for a gaussian response without
#' covariates, the weighted mean of a node's observations with the sum of
#' their weights as weight gives the same intercepts.
#'
#' Nodes of the network without an observation take part in the penalty: the
#' fit minimises it over their intercepts too, which gives each of them the
#' penalty-minimising value given the fitted intercepts (see
#' \code{\link{predict.lomvara}}). The dense engine eliminates them exactly
#' (the Schur complement of the Laplacian, a dense matrix over the observed
#' nodes), so that its core works on the observed nodes only. The sparse
#' engine keeps them in its sparse system as nodes without a term in the
#' likelihood (zero weight; for Cox in no risk set) and fits their intercepts
#' along with the others, which gives the same fit with memory proportional to
#' the size of the network; at \code{lambda = 0} it fits the observed nodes
#' alone and then gives the unobserved ones their penalty-minimising values
#' by one sparse solve. A connected component of the network without any
#' observation gets the mean intercept of the observed nodes.
#'
#' An observed node with no path to another observed node has an unpenalised
#' intercept. For least squares that is harmless (it fits its observation),
#' but a logistic intercept then runs to infinity and a Cox intercept is not
#' identified. The argument \code{ridge} adds \code{ridge} times the identity
#' to the penalty of the observed nodes, \eqn{P = S + ridge \cdot I}, which
#' keeps every intercept finite; its default is 0 for \code{"gaussian"} and
#' \code{1e-3} for \code{"binomial"} and \code{"cox"}, small enough to leave
#' fits on connected networks practically unchanged. With \code{ridge = 0}
#' and such nodes a warning names them. Cox intercepts are determined up to a
#' common constant only; they are reported with mean zero over the observed
#' nodes (the ridge gives this by itself).
#'
#' @section Lambda path and convergence:
#' A sequence of \code{lambda} values is fitted from the largest to the
#' smallest, each fit starting from the previous solution. The default grid
#' has \code{nlambda} values, log-spaced from \eqn{\lambda_{max} = 100\, c /
#' \bar d} down to \code{lambda.min.ratio} times that, where \eqn{\bar d} is
#' the mean diagonal of the penalty (the mean weighted degree; on the sparse
#' engine the mean weighted degree of the observed nodes plus \code{ridge},
#' which differs from the former only when unobserved nodes are linked to
#' data) and \eqn{c}
#' the mean curvature of the loss per observation at the common-intercept
#' fit (the mean weight for gaussian, \eqn{\bar y(1 - \bar y)} for binomial,
#' the mean diagonal of the negative Hessian of the partial likelihood for
#' Cox): at \eqn{\lambda_{max}} linked intercepts are nearly equal, at the
#' smallest value they are nearly free.
#'
#' The dense Cox core takes Newton steps with the diagonal of the Hessian,
#' which converge slowly; the fit runs it in short bursts and extrapolates
#' between them (squared extrapolation), keeping an extrapolated point only
#' when it raises the penalised partial likelihood. The sparse engine takes
#' Newton steps on the exact Hessian instead (a conjugate gradient
#' preconditioned by the diagonal-Hessian system, then a line search that
#' never lowers the penalised partial likelihood), which converge in tens of
#' steps.
#'
#' The iterative fits (binomial, Cox) are checked at the returned
#' coefficients: a fit whose penalised score equations are not met to
#' \code{control$score_tol}, or whose fitted probabilities reach 0 or 1,
#' counts as not converged; the fit then warns naming the lambda values
#' concerned, and \code{converged} in the result records it.
#'
#' @section Degrees of freedom:
#' \code{df} is the trace of the hat matrix of the penalised fit at the
#' returned coefficients, \eqn{tr((D'HD + \Lambda)^{-1} D'HD)} with
#' \eqn{D = [I | X]}, \eqn{H} the Hessian of the loss in \eqn{\eta} (the
#' weights for gaussian, \eqn{\mu(1 - \mu)} for binomial) and \eqn{\Lambda}
#' the penalty \eqn{\lambda P} on the intercepts. The dense engine computes it
#' exactly from dense matrices. The sparse engine forms no n x n matrix: with
#' \eqn{W} the working weights and \eqn{A = W + \lambda P} it computes
#' \eqn{tr(A^{-1}W)} plus an exact p x p term for the covariates, from sparse
#' solves with the fit's own factor or conjugate gradient. The first trace is
#' exact (one solve per observed node) up to 1000 observed nodes; beyond that
#' it is Hutchinson's stochastic estimate from 20 probes with random signs
#' drawn from a fixed seed, so that it is reproducible, with a standard error
#' of at most \eqn{\sqrt{2\,df/20}} (about 0.5\% at \eqn{df = 5000}). For Cox
#' fits the sparse engine uses the diagonal of the Hessian of the partial
#' likelihood (its working weights) in place of the full Hessian, which it
#' never forms; that counts about one degree of freedom more than the dense
#' engine (the common level of the intercepts, which the partial likelihood
#' does not determine): 5.9 instead of 5.0 on the karate example at
#' \code{lambda = 2}.
#'
#' @param x a formula, or for the default method a numeric matrix of
#'   covariates (one row per observation; \code{NULL} for none).
#' @param formula a formula: \code{y ~ x1 + x2}, \code{Surv(time, status) ~
#'   x} for Cox, \code{y ~ 1} for no covariates. The formula's intercept is
#'   absorbed by the node intercepts.
#' @param y response (default method): numeric for gaussian; 0/1, logical or
#'   a two-level factor (second level = 1) for binomial; a
#'   \code{survival::Surv} object or a two-column matrix of time and status
#'   for Cox.
#' @param data a data frame holding the variables of the formula.
#' @param network the network: anything \code{\link{network_laplacian}}
#'   accepts (adjacency matrix, edge list, igraph graph, Laplacian).
#' @param node the node of each observation: a vector of node names (or
#'   numbers) with one entry per observation, or for the formula method the
#'   name of a column of \code{data}. When missing, the row names of
#'   \code{data} or \code{x} (or names of \code{y}) are used, or, if there are
#'   as many observations as nodes, the nodes in network order.
#' @param family \code{"gaussian"}, \code{"binomial"} or \code{"cox"}.
#' @param weights observation weights, positive (gaussian only).
#' @param subset,na.action as in \code{\link[stats]{lm}} (formula method).
#' @param lambda a penalty weight or a sequence of them (non-negative); by
#'   default a grid of \code{nlambda} values (see the section above).
#' @param nlambda,lambda.min.ratio length (at most 10000) and range of the
#'   default grid.
#' @param ridge non-negative value added to the diagonal of the penalty of
#'   the observed nodes (see above); \code{NULL} for the family's default.
#' @param engine computational engine: \code{"auto"} (chosen from the size and
#'   density of the network: sparse unless the network is small or nearly
#'   complete, and always for more than 4000 observations and covariates),
#'   \code{"dense"} or \code{"sparse"} (sparse Cholesky or preconditioned
#'   conjugate gradient, chosen from the predicted fill of the factor unless
#'   \code{control$solver} forces one).
#' @param control a list from \code{\link{lomvara_control}}.
#' @param ... further arguments passed to the default method.
#'
#' @return An object of class \code{"lomvara"}: a list with, among others,
#'   \item{lambda}{the penalty weights, decreasing;}
#'   \item{alpha}{matrix of intercepts, one row per network node, one column
#'     per lambda;}
#'   \item{beta}{matrix of covariate coefficients, one column per lambda;}
#'   \item{df}{effective degrees of freedom of the intercepts and covariates
#'     (trace of the hat matrix of the penalised fit; see the section above
#'     for the sparse engine);}
#'   \item{deviance, nulldev, dev.ratio}{deviance per lambda, deviance of the
#'     common-intercept model and the fraction of it explained;}
#'   \item{converged, score}{per lambda: convergence and the largest scaled
#'     penalised score;}
#'   \item{observed}{position among the network nodes of each observation's
#'     node.}
#'   Use \code{coef}, \code{predict}, \code{fitted}, \code{residuals},
#'   \code{logLik}, \code{summary} and \code{plot} on it.
#' @seealso \code{\link{cv_lomvara}}, \code{\link{predict.lomvara}},
#'   \code{\link{network_laplacian}}
#' @examples
#' fit <- lomvara(y ~ x1 + x2, data = karate_sim, network = karate,
#'                node = "node", nlambda = 20)
#' fit
#' coef(fit, s = fit$lambda[10])[c("x1", "x2")]
#'
#' # logistic and Cox fits, x / y interface, one lambda
#' X <- as.matrix(karate_sim[, c("x1", "x2")])
#' fb <- lomvara(X, karate_sim$case, network = karate,
#'               node = karate_sim$node, family = "binomial", lambda = 1)
#' fc <- lomvara(survival::Surv(time, status) ~ x1, data = karate_sim,
#'               network = karate, node = "node", family = "cox", lambda = 1)
#' summary(fc)
#' @export
lomvara <- function(x, ...) UseMethod("lomvara")

#' @rdname lomvara
#' @export
lomvara.formula <- function(formula, data, network, node = NULL,
                            family = c("gaussian", "binomial", "cox"),
                            weights = NULL, subset, na.action, ...) {
  # coerce: model frame, response, covariates and nodes
  family <- check_choice(family, c("gaussian", "binomial", "cox"), "family")
  if (!missing(data) && !(is.data.frame(data) || is.environment(data) ||
                          (is.list(data) && !is.object(data)))) {
    stop_arg("data", "must be a data frame holding the variables of the formula.")
  }
  if (missing(data)) data <- environment(formula)
  node <- resolve_node(substitute(node), data, parent.frame())
  if (is.null(node) && is.data.frame(data) && .row_names_info(data) > 0L) node <- rownames(data)
  mf <- match.call(expand.dots = FALSE)
  mf <- mf[c(1L, match(c("formula", "data", "weights", "subset", "na.action"), names(mf), 0L))]
  mf$drop.unused.levels <- TRUE
  mf$node <- node
  mf[[1L]] <- quote(stats::model.frame)
  mf <- eval(mf, parent.frame())
  mt <- attr(mf, "terms")
  attr(mt, "intercept") <- 1L
  X <- stats::model.matrix(mt, mf)
  X <- X[, colnames(X) != "(Intercept)", drop = FALSE]
  rownames(X) <- NULL
  node <- mf[["(node)"]]
  y <- stats::model.response(mf)
  if (!inherits(y, "Surv")) names(y) <- NULL
  out <- lomvara.default(X, y, network = network, node = node,
                         family = family, weights = stats::model.weights(mf), ...)
  out$call <- match.call()
  out$call[[1L]] <- quote(lomvara)
  out$terms <- mt
  out$xlevels <- stats::.getXlevels(mt, mf)
  out$contrasts <- attr(X, "contrasts")
  out
}

#' @rdname lomvara
#' @export
lomvara.default <- function(x, y, network, node = NULL,
                            family = c("gaussian", "binomial", "cox"),
                            weights = NULL, lambda = NULL, nlambda = 50L,
                            lambda.min.ratio = 1e-3, ridge = NULL,
                            engine = c("auto", "dense", "sparse"),
                            control = lomvara_control(), ...) {
  # coerce
  family <- check_choice(family, c("gaussian", "binomial", "cox"), "family")
  engine <- check_choice(engine, c("auto", "dense", "sparse"), "engine")
  check_no_dots(..., fn = "lomvara")
  if (missing(y)) stop_arg("y", "is missing: give the response (or a formula as first argument).")
  if (missing(network)) stop_arg("network", "is missing: give the network of the nodes.")
  L <- network_laplacian(network)
  resp <- check_response(y, family)
  n <- length(resp$y)
  if (n == 0L) stop_arg("y", "has no observations.")
  if (is.null(node)) node <- default_node(x, y, n = n, nodes = rownames(L))

  # check
  X <- check_x(x, n)
  obs <- check_node(node, rownames(L), n)
  if (!is.null(weights) && family != "gaussian") {
    stop_arg("weights", "are supported for family = \"gaussian\" only.")
  }
  weights <- if (is.null(weights)) rep(1, n) else check_obs_vector(weights, "weights", n, positive = TRUE)
  ridge <- if (is.null(ridge)) default_ridge(family) else check_number(ridge, "ridge", lower = 0)
  nlambda <- check_number(nlambda, "nlambda", lower = 1, upper = 10000, integer = TRUE)
  lambda.min.ratio <- check_number(lambda.min.ratio, "lambda.min.ratio", lower = 1e-12, upper = 1)
  lambda <- check_lambda(lambda)
  control <- complete_control(check_control(control), family)
  if (engine == "dense") guard_dense_memory(n, ncol(X), family)
  prob <- if (engine == "auto") auto_problem(L, obs, ridge, n, ncol(X))
          else network_problem(L, obs, ridge, engine)
  engine <- prob$engine
  warn_isolated(prob, family, ridge)

  # set up lambda
  if (is.null(lambda)) {
    lambda <- lambda_grid(family, prob$dbar, resp, weights, nlambda, lambda.min.ratio)
  }

  # fit
  path <- fit_path(family, X, prob, resp, weights, lambda, control, engine)

  # tidy
  fit <- tidy_path(path, family, X, prob, resp, weights, lambda, control$score_tol, engine)
  warn_unconverged(fit$converged, lambda, family)

  # output
  call <- match.call()
  call[[1L]] <- quote(lomvara)
  structure(c(fit, list(
    call = call, family = family, laplacian = L, nodes = rownames(L),
    observed = obs, ridge = ridge, engine = engine, control = control,
    x = X, y = resp$y, delta = resp$delta, weights = weights, nobs = n
  )), class = "lomvara")
}

#' Control of the iterative fits
#'
#' @param tol tolerance on the relative change of the coefficients between
#'   two Newton steps (binomial and Cox fits); \code{NULL} gives \code{1e-8}
#'   for binomial and \code{1e-10} for Cox.
#' @param max_iter cap on the number of Newton steps per lambda; \code{NULL}
#'   gives 100 for binomial and 2000 for Cox (whose steps use only the
#'   diagonal of the Hessian and converge linearly).
#' @param verbose print the progress of every Newton step.
#' @param score_tol a fit counts as converged when the largest scaled
#'   penalised score at the returned coefficients is below this value.
#' @param solver linear solver of the sparse engine: \code{"auto"} (a sparse
#'   Cholesky factorisation unless its predicted factor is large, as on
#'   social networks, then a preconditioned conjugate gradient),
#'   \code{"cholesky"} or \code{"cg"}. The dense engine ignores it.
#' @return A list of class \code{"lomvara_control"}.
#' @examples
#' lomvara_control(max_iter = 1000)
#' lomvara_control(solver = "cg")
#' @export
lomvara_control <- function(tol = NULL, max_iter = NULL, verbose = FALSE, score_tol = 1e-5,
                            solver = c("auto", "cholesky", "cg")) {
  if (!is.null(tol)) tol <- check_number(tol, "tol", lower = 0)
  if (!is.null(max_iter)) max_iter <- check_number(max_iter, "max_iter", lower = 1, integer = TRUE)
  verbose <- check_flag(verbose, "verbose")
  score_tol <- check_number(score_tol, "score_tol", lower = 0)
  solver <- check_choice(solver, c("auto", "cholesky", "cg"), "solver")
  structure(list(tol = tol, max_iter = max_iter, verbose = verbose, score_tol = score_tol,
                 solver = solver),
            class = "lomvara_control")
}

complete_control <- function(control, family) {
  if (is.null(control$tol)) control$tol <- if (family == "cox") 1e-10 else 1e-8
  if (is.null(control$max_iter)) control$max_iter <- if (family == "cox") 2000L else 100L
  control
}

default_ridge <- function(family) if (family == "gaussian") 0 else 1e-3

# `node` of the formula method: a bare column name, a column name as a
# string, or a vector of node names.
resolve_node <- function(expr, data, env) {
  if (is.null(expr)) return(NULL)
  value <- eval(expr, as.list(data), env)
  if (!is.data.frame(data)) return(value)
  if (is.character(value) && length(value) == 1L) {
    if (value %in% names(data)) return(data[[value]])
    if (nrow(data) != 1L) stop_arg("node", "names no column of `data`: \"", value, "\".")
  }
  if (length(value) != nrow(data)) {
    stop_arg("node", "must have one entry per row of the data (", nrow(data), "), not ", length(value), ".")
  }
  value
}

# Nodes taken from row names, or the network order when sizes agree.
default_node <- function(x, y, n, nodes) {
  rn <- if (is.matrix(x)) rownames(x)
  if (is.null(rn)) rn <- names(y)
  if (!is.null(rn)) return(rn)
  if (length(nodes) == n) return(nodes)
  stop_arg("node", "is missing: give the node of each observation (the ", n,
           " observations cannot be matched to the ", length(nodes), " nodes by order).")
}

# The network problem for engine = "auto", with the engine it chose (its
# `engine`), decided without a dense matrix when the
# problem is large: beyond 4000 coefficients the sparse engine, otherwise as
# choose_engine() decides from the penalty over the observed nodes. That
# penalty is dense work to form when unobserved nodes are linked to data (the
# Schur complement); if that would take more than about 160 MB it is not
# formed and the sparse engine is used.
auto_problem <- function(L, obs, ridge, n, p) {
  if (n + p > 4000L) return(network_problem(L, obs, ridge, "sparse"))
  comp <- network_components(L)
  hidden <- setdiff(which(comp %in% comp[obs]), obs)
  if (length(hidden) && as.double(length(hidden)) * n > 2e7) {
    return(network_problem(L, obs, ridge, "sparse"))
  }
  # the dense problem decides, and is kept when the dense engine is chosen
  dense <- network_problem(L, obs, ridge, "dense")
  if (choose_engine(n, p, dense$P) == "dense") dense else network_problem(L, obs, ridge, "sparse")
}

# The penalty of the fit, and what extends the fitted intercepts to every
# node of the network.
#   obs: position of each observation's node among the network's nodes
# Unobserved nodes linked to data ("hidden") take part in the penalty. The
# dense engine eliminates them exactly (the Schur complement of the
# Laplacian, a dense matrix over the observed nodes, and the dense map M
# from observed to hidden intercepts). The sparse engine keeps them in the
# system as nodes without an observation: the penalty is the sparse
# Laplacian over the observed nodes (first, in observation order) and the
# hidden ones, plus the ridge on the observed nodes, and minimising over the
# hidden intercepts along with the rest gives the same fit. Components
# without data ("orphans") are left out of both.
network_problem <- function(L, obs, ridge, engine = "dense") {
  n_nodes <- nrow(L)
  comp <- network_components(L)
  reached <- comp %in% comp[obs]
  hidden <- setdiff(which(reached), obs)        # unobserved, linked to data
  orphan <- which(!reached)                      # components without data
  # observed nodes without a path to another observed node
  lonely <- obs[tabulate(comp[obs], max(comp))[comp[obs]] == 1L]
  out <- list(obs = obs, hidden = hidden, orphan = orphan, n_nodes = n_nodes,
              nodes = rownames(L), lonely = lonely, engine = engine)
  if (engine == "sparse") {
    keep <- c(obs, hidden)
    P <- L[keep, keep, drop = FALSE] +
      Matrix::Diagonal(length(keep), rep(c(ridge, 0), c(length(obs), length(hidden))))
    P <- as_penalty_dgc(P)
    dimnames(P) <- list(NULL, NULL)
    # mean weighted degree of the observed nodes (not the Schur complement's)
    dbar <- mean(Matrix::diag(L)[obs]) + ridge
    return(c(out, list(P = P, observed = rep(c(TRUE, FALSE), c(length(obs), length(hidden))),
                       dbar = dbar, laplacian = L)))
  }
  Loo <- L[obs, obs, drop = FALSE]
  if (length(hidden)) {
    M <- as.matrix(Matrix::solve(L[hidden, hidden, drop = FALSE],
                                 -as.matrix(L[hidden, obs, drop = FALSE])))
    S <- as.matrix(Loo) + as.matrix(L[obs, hidden, drop = FALSE] %*% M)
    S <- (S + t(S)) / 2
  } else {
    M <- matrix(0, 0L, length(obs))
    S <- as.matrix(Loo)
  }
  P <- S + diag(ridge, length(obs))
  dimnames(P) <- NULL
  c(out, list(P = P, M = M, dbar = mean(diag(P))))
}

# Intercepts of all network nodes from those of the fit (columns are lambda
# values): of the observed nodes (dense engine) or of the observed and then
# the hidden nodes (sparse engine).
extend_intercepts <- function(alpha_fit, prob) {
  alpha_fit <- as.matrix(alpha_fit)
  n <- length(prob$obs)
  alpha_obs <- alpha_fit[seq_len(n), , drop = FALSE]
  out <- matrix(NA_real_, prob$n_nodes, ncol(alpha_fit))
  out[prob$obs, ] <- alpha_obs
  if (length(prob$hidden)) {
    out[prob$hidden, ] <- if (prob$engine == "sparse") alpha_fit[-seq_len(n), , drop = FALSE]
                          else prob$M %*% alpha_obs
  }
  if (length(prob$orphan)) out[prob$orphan, ] <- rep(colMeans(alpha_obs), each = length(prob$orphan))
  rownames(out) <- prob$nodes
  out
}

warn_isolated <- function(prob, family, ridge) {
  if (family == "gaussian" || ridge > 0 || !length(prob$lonely)) return(invisible())
  nm <- prob$nodes[prob$lonely]
  warning("with ridge = 0 the intercepts of observed nodes without a path to another ",
          "observed node are not penalised and the ", family, " fit may diverge: ",
          paste(utils::head(nm, 10L), collapse = ", "), if (length(nm) > 10L) ", ...",
          "; use ridge > 0.", call. = FALSE)
}

warn_unconverged <- function(converged, lambda, family, where = "") {
  if (all(converged)) return(invisible())
  bad <- signif(lambda[!converged], 4)
  warning("the ", family, " fit did not converge", where, " at lambda = ",
          paste(utils::head(bad, 10L), collapse = ", "), if (length(bad) > 10L) ", ...",
          " (see `converged`); try a larger control$max_iter, larger lambda or ridge > 0.",
          call. = FALSE)
}

# Mean curvature of the loss per observation at the common-intercept fit.
null_curvature <- function(family, resp, weights) {
  switch(family,
    gaussian = mean(weights),
    binomial = { m <- mean(resp$y); max(m * (1 - m), 0.01) },
    cox = max(mean(cox_terms(rep(0, length(resp$y)), resp$y, resp$delta)$hess), 1e-3)
  )
}

lambda_grid <- function(family, dbar, resp, weights, nlambda, ratio) {
  if (!is.finite(dbar) || dbar <= 0) dbar <- 1
  lmax <- 100 * null_curvature(family, resp, weights) / dbar
  if (nlambda == 1L) return(lmax)
  exp(seq(log(lmax), log(lmax * ratio), length.out = nlambda))
}

# Fits every lambda, largest first, each from the previous solution. On the
# sparse engine the rows of alpha are the observed and then the hidden nodes,
# and the degrees of freedom come with the fit (df).
#   df: whether the sparse engine computes the degrees of freedom (the
#   cross-validation folds do not need them)
fit_path <- function(family, X, prob, resp, weights, lambda, control, engine, df = TRUE) {
  if (engine == "sparse") {
    return(sparse_fit_path(family, X, prob, resp, weights, lambda, control, df))
  }
  n <- length(resp$y)
  p <- ncol(X)
  alpha <- matrix(0, n, length(lambda))
  beta <- matrix(0, p, length(lambda))
  theta <- rep(0, n + p)
  for (k in seq_along(lambda)) {
    f <- if (family == "cox") {
      cox_extrapolated(X, prob$P, resp, lambda[k], theta, control, engine)
    } else {
      core_fit(family, X, prob$P, resp$y, weights, resp$delta, lambda[k],
               theta_init = theta, control = control, engine = engine)
    }
    alpha[, k] <- f$alpha
    beta[, k] <- f$beta
    if (all(is.finite(c(f$alpha, f$beta)))) theta <- c(f$alpha, f$beta)
  }
  if (family == "cox") alpha <- sweep(alpha, 2L, colMeans(alpha))
  list(alpha = alpha, beta = beta)
}

# The sparse engine's path. The system holds the observed nodes (first, one
# observation each) and the hidden ones, which carry no observation. One
# symbolic analysis serves the whole path; Cox fits take truncated Newton
# steps on the exact Hessian there. The ridge is part of prob$P, so
# it is multiplied by lambda there and the engine's own ridge is zero. With
# lambda = 0 the hidden intercepts are not tied to anything in that system:
# that fit is done on the observed nodes alone (the penalty does not enter
# it) and the hidden intercepts are then their penalty-minimising values.
sparse_fit_path <- function(family, X, prob, resp, weights, lambda, control, want_df = TRUE) {
  n <- length(resp$y)
  m <- nrow(prob$P)
  p <- ncol(X)
  y <- if (family == "cox") cbind(resp$y, resp$delta) else resp$y
  v <- if (family == "gaussian") weights else rep(1, n)
  ctrl <- sparse_engine_control(control, df = want_df)
  engine_fit <- function(P, lambda, theta, ctrl) {
    sparse_engine_path(family, X, P, y, v, numeric(n), seq_len(n), numeric(nrow(P)), lambda,
                       theta, ctrl)
  }
  free <- m > n & lambda == 0
  alpha <- matrix(0, m, length(lambda))
  beta <- matrix(0, p, length(lambda))
  df <- rep(NA_real_, length(lambda))
  theta <- rep(0, m + p)
  on <- which(!free)
  if (length(on)) {
    f <- engine_fit(prob$P, lambda[on], theta, ctrl)
    alpha[, on] <- f$alpha
    beta[, on] <- f$beta
    df[on] <- f$df
    last <- utils::tail(which(f$status != 2L), 1L)
    if (length(last)) theta <- c(f$alpha[, last], f$beta[, last])
  }
  if (any(free)) {
    k <- which(free)
    Psub <- as_penalty_dgc(prob$laplacian[prob$obs, prob$obs, drop = FALSE])
    th <- theta[c(seq_len(n), m + seq_len(p))]
    g <- engine_fit(Psub, 0, th, ctrl)
    f <- list(alpha = g$alpha[, 1], beta = g$beta[, 1], df = g$df[1])
    alpha[seq_len(n), k] <- f$alpha
    alpha[-seq_len(n), k] <- hidden_intercepts(prob, f$alpha)
    beta[, k] <- f$beta
    df[k] <- f$df
  }
  if (family == "cox") alpha <- sweep(alpha, 2L, colMeans(alpha[seq_len(n), , drop = FALSE]))
  list(alpha = alpha, beta = beta, df = df)
}

# The lomvara_control() entries that the sparse engine reads, with entries of
# the engine's own control list added through `...`.
sparse_engine_control <- function(control, ...) {
  c(list(tol = control$tol, max_iter = control$max_iter, verbose = isTRUE(control$verbose),
         solver = if (is.null(control$solver)) "auto" else control$solver), list(...))
}

# Penalty-minimising intercepts of the hidden nodes given those of the
# observed ones: L_hh a_h = -L_ho a_o, one sparse solve.
hidden_intercepts <- function(prob, alpha_obs) {
  L <- prob$laplacian
  h <- prob$hidden
  as.numeric(Matrix::solve(L[h, h, drop = FALSE], -(L[h, prob$obs, drop = FALSE] %*% alpha_obs)))
}

# The Cox core's steps use the diagonal of the Hessian only and can need
# thousands of them. Short runs of the core are taken as a fixed-point map and
# extrapolated (squared extrapolation, Varadhan and Roland 2008), keeping an
# extrapolated point only when it raises the penalised partial likelihood.
# control$max_iter still caps the total number of core steps.
# The intercepts are those of the system of P (the observed nodes).
cox_extrapolated <- function(X, P, resp, lambda, theta, control, engine) {
  n <- length(resp$y)
  m <- nrow(P)
  p <- ncol(X)
  burst <- control
  burst$max_iter <- 5L
  step <- function(th) {
    f <- core_fit("cox", X, P, resp$y, NULL, resp$delta, lambda, theta_init = th,
                  control = burst, engine = engine)
    c(f$alpha, f$beta)
  }
  eta_of <- function(th) drop(th[seq_len(n)] + X %*% th[m + seq_len(p)])
  objective <- function(th) {
    a <- th[seq_len(m)]
    cox_terms(eta_of(th), resp$y, resp$delta)$loglik - lambda / 2 * sum(a * as.numeric(P %*% a))
  }
  score <- function(th) {
    a <- th[seq_len(m)]
    g <- cox_terms(eta_of(th), resp$y, resp$delta)$gradient
    max(abs(c(g, numeric(m - n)) - lambda * as.numeric(P %*% a)),
        if (p) abs(crossprod(X, g)) / (1 + colSums(abs(X))) else 0)
  }
  rounds <- max(1L, control$max_iter %/% (3L * burst$max_iter))
  for (r in seq_len(rounds)) {
    t1 <- step(theta)
    t2 <- step(t1)
    d1 <- t1 - theta
    d2 <- t2 - 2 * t1 + theta
    new <- t2
    if (sum(d2^2) > 0 && all(is.finite(d2))) {
      a <- min(-sqrt(sum(d1^2) / sum(d2^2)), -1)
      start <- theta - 2 * a * d1 + a^2 * d2
      # The extrapolated point is only a proposal: it is refined by the core
      # only when it is no worse than where the round started, and a core
      # failure there (a system made singular by an extreme linear predictor)
      # just rejects it.
      if (isTRUE(objective(start) >= objective(theta))) {
        ext <- speculative(step, start, control$verbose)
        if (!is.null(ext) && all(is.finite(ext)) && isTRUE(objective(ext) >= objective(t2))) new <- ext
      }
    }
    change <- sqrt(sum((new - theta)^2)) / (sqrt(sum(theta^2)) + 1e-8)
    theta <- new
    if (!all(is.finite(theta)) || isTRUE(change < control$tol) ||
        isTRUE(score(theta) < control$score_tol / 10)) break
  }
  list(alpha = theta[seq_len(m)], beta = theta[m + seq_len(p)])
}

# Value of f(x), or NULL when f fails; what f prints is shown only when it
# succeeded and printing was asked for.
speculative <- function(f, x, verbose) {
  out <- utils::capture.output(value <- tryCatch(f(x), error = function(e) NULL))
  if (!is.null(value) && isTRUE(verbose) && length(out)) cat(out, sep = "\n")
  value
}

# Convergence, deviance and degrees of freedom of every fit of the path, and
# the intercepts extended to all nodes. The dense engine's degrees of freedom
# are computed here from the dense Hessian; the sparse engine's come with its
# fit (path$df), and no n x n matrix is formed.
tidy_path <- function(path, family, X, prob, resp, weights, lambda, score_tol, engine = "dense") {
  K <- length(lambda)
  n <- length(resp$y)
  dense <- engine != "sparse"
  eta <- path$alpha[seq_len(n), , drop = FALSE] + X %*% path$beta
  score <- numeric(K)
  df <- if (dense) numeric(K) else path$df
  dev <- numeric(K)
  guard <- logical(K)
  for (k in seq_len(K)) {
    st <- fit_state(family, eta[, k], resp, weights, hessian = dense)
    score[k] <- scaled_score(st, X, prob$P, lambda[k], path$alpha[, k], resp, weights, family)
    if (dense) df[k] <- effective_df(st$hessian, X, prob$P, lambda[k])
    dev[k] <- st$deviance
    guard[k] <- family == "binomial" && any(st$mu < 1e-8 | st$mu > 1 - 1e-8)
  }
  nulldev <- null_deviance(family, resp, weights)
  beta <- path$beta
  rownames(beta) <- colnames(X)
  list(lambda = lambda, alpha = extend_intercepts(path$alpha, prob), beta = beta,
       linear.predictors = eta, df = df, deviance = dev, nulldev = nulldev,
       dev.ratio = 1 - dev / nulldev,
       converged = is.finite(score) & score <= score_tol & !guard, score = score)
}

# Mean, working Hessian (of the log-likelihood in eta, n x n, only when asked
# for), score in eta and deviance of a fit.
fit_state <- function(family, eta, resp, weights, hessian = TRUE) {
  y <- resp$y
  switch(family,
    # half the residual sum of squares plays the log-likelihood
    gaussian = list(mu = eta, gradient = weights * (y - eta),
                    hessian = if (hessian) diag(weights, length(y)),
                    deviance = sum(weights * (y - eta)^2)),
    binomial = {
      mu <- stats::plogis(eta)
      list(mu = mu, gradient = y - mu, hessian = if (hessian) diag(mu * (1 - mu), length(y)),
           deviance = -2 * sum(stats::dbinom(y, 1, mu, log = TRUE)))
    },
    cox = {
      ct <- cox_terms(eta, y, resp$delta)
      list(mu = exp(eta), gradient = ct$gradient,
           hessian = if (hessian) cox_hessian(eta, y, resp$delta),
           deviance = -2 * ct$loglik)
    }
  )
}

# Largest penalised score at the returned coefficients, scaled by the size of
# the response and of the covariates. The intercepts are those of the system
# of P: nodes past the observations (the sparse engine's hidden nodes) have
# no likelihood term.
scaled_score <- function(st, X, P, lambda, alpha, resp, weights, family) {
  s_alpha <- c(st$gradient, numeric(length(alpha) - length(st$gradient))) -
    lambda * as.numeric(P %*% alpha)
  s_beta <- crossprod(X, st$gradient)
  size <- if (family == "gaussian") 1 + max(abs(weights * resp$y)) else 1
  xs <- 1 + colSums(abs(X))
  max(abs(s_alpha) / size, if (ncol(X)) abs(s_beta) / (size * xs) else 0)
}

effective_df <- function(H, X, P, lambda) {
  n <- nrow(H)
  p <- ncol(X)
  D <- cbind(diag(n), X)
  HD <- crossprod(D, H %*% D)
  pen <- matrix(0, n + p, n + p)
  pen[seq_len(n), seq_len(n)] <- lambda * P
  out <- tryCatch(sum(diag(solve(HD + pen, HD))), error = function(e) NA_real_)
  out
}

null_deviance <- function(family, resp, weights) {
  y <- resp$y
  switch(family,
    gaussian = sum(weights * (y - stats::weighted.mean(y, weights))^2),
    binomial = -2 * sum(stats::dbinom(y, 1, mean(y), log = TRUE)),
    cox = -2 * cox_terms(rep(0, length(y)), y, resp$delta)$loglik
  )
}

# Breslow log partial likelihood, its gradient in eta, the diagonal of the
# negative Hessian and the baseline cumulative hazard at every time, in
# O(n log n).
cox_terms <- function(eta, time, delta) {
  e <- exp(eta)
  o <- order(time, decreasing = TRUE)
  cs <- cumsum(e[o])
  S <- cs[findInterval(-time, -time[o])]           # sum of exp(eta) over the risk set
  ev <- which(delta == 1)
  te <- time[ev]
  oe <- order(te)
  pos <- findInterval(time, te[oe])
  h1 <- c(0, cumsum(1 / S[ev][oe]))[pos + 1L]        # cumulative hazard (Breslow)
  h2 <- c(0, cumsum(1 / S[ev][oe]^2))[pos + 1L]
  list(loglik = sum(eta[ev] - log(S[ev])), gradient = delta - e * h1,
       hess = e * h1 - e^2 * h2, cumhaz = h1)
}

# Full negative Hessian of the Breslow log partial likelihood in eta.
cox_hessian <- function(eta, time, delta) {
  e <- exp(eta)
  ev <- which(delta == 1)
  R <- outer(time[ev], time, "<=") * rep(e, each = length(ev))   # events x n
  S <- rowSums(R)
  B <- R / S
  diag(colSums(B), length(eta)) - crossprod(B)
}
