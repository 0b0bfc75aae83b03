#' Regression with network-penalised node intercepts
#'
#' Fits a regression model in which every node of a network has an intercept
#' of its own, the intercepts of linked nodes are pulled together by a
#' penalty built from the graph Laplacian, and covariates have shared,
#' unpenalised coefficients. A whole path of penalty weights is fitted at once.
#'
#' @section Objective and the scale of lambda:
#' With linear predictor \eqn{\eta_i = \alpha_{v(i)} + x_i'\beta + o_i} for
#' observation \eqn{i} on node \eqn{v(i)} with offset \eqn{o_i} and case
#' weight \eqn{w_i}, and \eqn{L} the graph Laplacian:
#' \itemize{
#' \item \code{"gaussian"} minimises \eqn{\sum_i w_i (y_i - \eta_i)^2 +
#'   \lambda \alpha' L \alpha};
#' \item \code{"binomial"} (logit link), \code{"poisson"} (log link) and
#'   \code{"cox"} maximise the log-likelihood (for Cox the log partial
#'   likelihood, with Efron's or Breslow's handling of tied event times, see
#'   \code{ties}) minus \eqn{(\lambda/2) \alpha' L \alpha}.
#' }
#' This is the Markov-random-field smooth of \pkg{mgcv},
#' \code{gam(y ~ x + s(node, bs = "mrf", xt = list(penalty = L)), sp = lambda,
#' control = gam.control(scalePenalty = FALSE))}, with the same value of
#' lambda (gaussian with unit scale).
#'
#' @section Nodes and observations:
#' Each observation belongs to one node, matched by name through \code{node}
#' (or the row names of \code{data} or \code{x}, when they are node names). A
#' node may carry any number of observations (patients within districts,
#' repeated visits) or none. Nodes without observations take part in the
#' penalty: their intercepts minimise it given the fitted ones (a weighted
#' average of their neighbours', see \code{\link{predict.lomvara}}). A
#' connected part of the network without any data gets the mean intercept of
#' the observed nodes.
#'
#' @section The ridge:
#' Some levels are not identified by the data: a connected part of the
#' network whose binomial responses are all 0 or all 1, whose Poisson counts
#' are all 0, or (Cox) that holds no event or a single observation; without a
#' penalty their intercepts would run off to infinity. \code{ridge} adds
#' \eqn{(ridge/2) \alpha_v^2} for the observed nodes of exactly those parts,
#' a term that does not grow with lambda, so that every identified quantity
#' is the unridged fit's (and equals mgcv's where every part is identified).
#' With \code{ridge = 0} a warning names the nodes concerned. The Cox partial
#' likelihood does not see the common level of all intercepts; it is fixed
#' by centring (intercepts have mean zero over the observed nodes), which
#' shrinks nothing.
#'
#' @section Lambda path and convergence:
#' A sequence of \code{lambda} values is fitted from the largest to the
#' smallest, each fit starting from the previous solution. The default grid
#' has \code{nlambda} values, log-spaced. Its bottom is
#' \code{lambda.min.ratio} times \eqn{\lambda_{max} = 100\, c / \bar d},
#' where \eqn{\bar d} is the mean weighted degree of the observed nodes and
#' \eqn{c} the mean curvature of the loss per observation at the
#' common-intercept fit: there the intercepts are nearly free. Its top starts
#' at \eqn{\lambda_{max}} and is raised until the spread of the observed
#' nodes' intercepts (largest minus smallest) is at most \eqn{10^{-3}} of
#' their spread at the bottom, so that the path reaches the flat end where
#' linked intercepts are equal (a few single fits decide it), but not beyond
#' \eqn{1000 \lambda_{max}}.
#' \code{lambda.min.ratio} is thus the bottom's ratio to
#' \eqn{\lambda_{max}}, not to the top of the grid.
#'
#' Every fit is checked at the returned coefficients: a fit whose penalised
#' score equations are not met to \code{control$score_tol}, whose fitted
#' probabilities reach 0 or 1, or whose likelihood keeps rising as a
#' coefficient runs off (monotone likelihood) counts as not converged, with a
#' warning that names the lambda values (and the coefficients) concerned;
#' \code{converged} records it. A lambda at which the system cannot be solved
#' gets \code{NA} coefficients and a warning, and the rest of the path is
#' fitted. Covariates that the node intercepts make unidentifiable (constant
#' on every connected part of the network, or combinations of other
#' covariates) are refused by name, as are fits at \code{lambda = 0} where
#' every node's intercept absorbs its observations.
#'
#' The computational engines, their degrees of freedom and their solvers
#' are described in \link{lomvara-engines}.
#'
#' @param x a formula, or for the default method a numeric matrix of
#'   covariates (one row per observation; \code{NULL} for none).
#' @param formula a formula: \code{y ~ x1 + x2}; \code{cbind(successes,
#'   failures) ~ x} for binomial counts; \code{Surv(time, status) ~ x} or
#'   \code{Surv(start, stop, status) ~ x + strata(s)} for Cox;
#'   \code{offset()} terms add to the linear predictor; \code{y ~ 1} for no
#'   covariates. The formula's intercept is absorbed by the node intercepts.
#' @param y response (default method): numeric for gaussian; 0/1, logical,
#'   a two-level factor (second level = 1), a proportion (with
#'   \code{weights} = trials) or a two-column matrix of successes and
#'   failures for binomial; counts for poisson; a \code{survival::Surv}
#'   object or a two-column matrix of time and status for Cox.
#' @param data a data frame holding the variables of the formula.
#' @param network the network: anything \code{\link{network_laplacian}}
#'   accepts (adjacency matrix, edge list, igraph graph, Laplacian, ...).
#' @param node the node of each observation: a vector of node names (or
#'   numbers) with one entry per observation, or for the formula method the
#'   name of a column of \code{data}. When missing, the row names of
#'   \code{data} or \code{x} (or the names of \code{y}) are used; rows are
#'   never matched to nodes by position unless \code{node} says so (for
#'   example \code{node = rownames(network_laplacian(network))}).
#' @param nodes optional vector of every node of the network, for edge lists
#'   whose isolated nodes appear in no edge (see \code{\link{network_laplacian}}).
#' @param symmetrize how an asymmetric adjacency (a k-nearest-neighbour
#'   network, say) is made symmetric: \code{"none"} refuses it (with a hint),
#'   \code{"max"}, \code{"min"} or \code{"mean"} of the two directions (see
#'   \code{\link{network_laplacian}}).
#' @param family \code{"gaussian"}, \code{"binomial"}, \code{"poisson"} or
#'   \code{"cox"}, or a \pkg{stats} family object with its canonical link.
#' @param weights case weights, non-negative: for binomial the numbers of
#'   trials of proportions, for poisson and Cox as in \code{glm} and
#'   \code{coxph}.
#' @param offset an offset added to the linear predictor, one value per
#'   observation (added to the formula's \code{offset()} terms, as
#'   \code{glm} does).
#' @param strata (default method, Cox) stratum of each observation: each
#'   stratum has its own baseline hazard.
#' @param subset,na.action as in \code{\link[stats]{lm}} (formula method);
#'   with \code{na.exclude} the fitted values and residuals are padded with
#'   \code{NA} at the excluded rows.
#' @param lambda a penalty weight or a sequence of them (non-negative); by
#'   default a grid of \code{nlambda} values (see the section above); or
#'   \code{"REML"}, \code{"ML"} or \code{"GCV"}: one lambda chosen by that
#'   criterion (see \link{lomvara-smoothing}).
#' @param nlambda,lambda.min.ratio length (at most 10000) of the default grid
#'   and its bottom as a fraction of \eqn{\lambda_{max}} (see above).
#' @param ridge non-negative weight of the ridge on unidentified levels
#'   (see above); \code{NULL} gives the default, \code{1e-3}.
#' @param engine computational engine: \code{"auto"}, \code{"dense"} or
#'   \code{"sparse"} (see \link{lomvara-engines}).
#' @param ties (Cox) the handling of tied event times: \code{"efron"}
#'   (default, as in \code{survival::coxph}) or \code{"breslow"}; without
#'   tied event times the two are the same. The dense engine fits Breslow's
#'   only.
#' @param control a list from \code{\link{lomvara_control}}.
#' @param ... further arguments passed to the default method.
#'
#' @return An object of class \code{"lomvara"}: a list with, among others,
#'   \item{lambda}{the penalty weights, decreasing;}
#'   \item{lambda.method, criterion}{with \code{lambda = "REML"}, \code{"ML"}
#'     or \code{"GCV"}: that name and the criterion's value at the chosen
#'     lambda (otherwise \code{NULL});}
#'   \item{alpha}{matrix of intercepts, one row per network node, one column
#'     per lambda;}
#'   \item{beta}{matrix of covariate coefficients, one column per lambda;}
#'   \item{df}{effective degrees of freedom (trace of the hat matrix);}
#'   \item{df_probes}{per lambda, the number of random probes whose estimate
#'     \code{df} is on large networks (Hutchinson's estimate, see
#'     \code{\link{lomvara_control}}), 0 where it is exact, \code{NA} where
#'     no degrees of freedom were computed;}
#'   \item{deviance, nulldev, dev.ratio}{deviance per lambda, deviance of the
#'     common-intercept model (with the offsets) and the fraction of it
#'     explained (0 when the null deviance is 0);}
#'   \item{converged, score}{per lambda: convergence and the largest scaled
#'     penalised score;}
#'   \item{observed}{position among the network nodes of each observation's
#'     node.}
#'   Use \code{coef}, \code{predict}, \code{fitted}, \code{residuals},
#'   \code{logLik}, \code{summary}, \code{family} and \code{plot} on it.
#' @seealso \code{\link{cv_lomvara}}, \code{\link{predict.lomvara}},
#'   \code{\link{network_laplacian}}, \link{lomvara-engines}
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

# Specials of survival formulas: strata() is taken (Cox), the others are
# refused by name rather than turned into covariates.
formula_specials <- c("strata", "cluster", "frailty", "tt", "offset")

#' @rdname lomvara
#' @export
lomvara.formula <- function(formula, data, network, node = NULL, family = "gaussian",
                            weights = NULL, offset = NULL, subset, na.action, ...) {
  # coerce: model frame, response, covariates, offsets, strata and nodes
  fam <- lomvara_family(family)
  if (!missing(data) && !(is.data.frame(data) || is.environment(data) ||
                          (is.list(data) && !is.object(data)))) {
    stop_arg("data", "must be a data frame holding the variables of the formula.")
  }
  if (missing(data)) data <- environment(formula)
  node <- resolve_node(substitute(node), data, parent.frame())
  if (is.null(node) && is.data.frame(data) && .row_names_info(data) > 0L) node <- rownames(data)
  tt <- stats::terms(formula, specials = formula_specials, data = if (is.data.frame(data)) data)
  refuse_specials(tt)
  if (!is.null(attr(tt, "specials")$strata)) {
    no_strata(if (!fam$strata) TRUE, fam$name)
    # strata() is found whether or not survival is attached
    env <- new.env(parent = environment(formula))
    env$strata <- survival::strata
    environment(tt) <- env
  }
  mf <- match.call(expand.dots = FALSE)
  mf <- mf[c(1L, match(c("data", "weights", "offset", "subset", "na.action"), names(mf), 0L))]
  mf$formula <- tt
  mf$drop.unused.levels <- TRUE
  mf$node <- node
  mf[[1L]] <- quote(stats::model.frame)
  mf <- eval(mf, parent.frame())
  mt <- attr(mf, "terms")
  strata <- NULL
  sp <- attr(mt, "specials")$strata
  if (length(sp)) {
    st <- survival::untangle.specials(mt, "strata", 1)
    strata <- if (length(st$vars) == 1L) mf[[st$vars]] else interaction(mf[st$vars], drop = TRUE)
    attr(strata, "variables") <- st$vars
    mt <- mt[-st$terms]
  }
  attr(mt, "intercept") <- 1L
  X <- stats::model.matrix(mt, mf)
  contrasts <- attr(X, "contrasts")
  X <- X[, colnames(X) != "(Intercept)", drop = FALSE]
  rownames(X) <- NULL
  y <- stats::model.response(mf)
  if (!inherits(y, "Surv") && !is.matrix(y)) names(y) <- NULL
  out <- lomvara.default(X, y, network = network, node = mf[["(node)"]], family = fam,
                         weights = stats::model.weights(mf), offset = stats::model.offset(mf),
                         strata = strata, ...)
  out$call <- match.call()
  out$call[[1L]] <- quote(lomvara)
  out$terms <- mt
  out$xlevels <- stats::.getXlevels(mt, mf)
  out$contrasts <- contrasts
  out$na.action <- attr(mf, "na.action")
  out
}

refuse_specials <- function(tt) {
  sp <- attr(tt, "specials")
  bad <- intersect(c("cluster", "frailty", "tt"), names(sp)[!vapply(sp, is.null, logical(1))])
  if (length(bad)) {
    stop_arg("formula", "has ", paste0(bad, "()", collapse = ", "), ", which lomvara does not ",
             "support: remove ", if (length(bad) > 1L) "them" else "it", " (strata() and offset() are ",
             "supported).")
  }
}

#' @rdname lomvara
#' @export
lomvara.default <- function(x, y, network, node = NULL, family = "gaussian",
                            weights = NULL, offset = NULL, strata = NULL, nodes = NULL,
                            symmetrize = c("none", "max", "min", "mean"), lambda = NULL, nlambda = 50L, lambda.min.ratio = 1e-3, ridge = 1e-3,
                            engine = c("auto", "dense", "sparse"),
                            ties = c("efron", "breslow"),
                            control = lomvara_control(), ...) {
  # coerce
  defer <- take_plan_request()
  fam <- lomvara_family(family)
  engine <- check_choice(engine, c("auto", "dense", "sparse"), "engine")
  check_no_dots(..., fn = "lomvara")
  if (missing(y)) stop_arg("y", "is missing: give the response (or a formula as first argument).")
  if (missing(network)) stop_arg("network", "is missing: give the network of the nodes.")
  control <- check_control(control)
  L <- read_network(network, nodes, symmetrize, keep = !isFALSE(control$keep_analysis))
  numbered <- is.null(nodes) && (is.matrix(network) || methods::is(network, "Matrix")) &&
    is.null(rownames(network)) && is.null(colnames(network))
  n <- NROW(y)
  if (n == 0L) stop_arg("y", "has no observations.")
  weights <- check_case_weights(weights, n)
  resp <- fam$response(y, weights, if (!is.null(strata)) check_strata(strata, n))
  ties <- check_ties(ties, fam, given = !missing(ties))
  resp$ties <- ties
  if (is.null(node)) node <- default_node(x, y, n = n)

  # check
  X <- check_x(x, n)
  node <- check_node(node, rownames(L), n, numbered = numbered)
  offset <- if (is.null(offset)) numeric(n) else check_obs_vector(offset, "offset", n)
  ridge <- if (is.null(ridge)) 1e-3 else check_number(ridge, "ridge", lower = 0)
  nlambda <- check_number(nlambda, "nlambda", lower = 1, upper = 10000, integer = TRUE)
  lambda.min.ratio <- check_number(lambda.min.ratio, "lambda.min.ratio", lower = 1e-12, upper = 1)
  method <- lambda_method(lambda)
  lambda <- if (is.null(method)) check_lambda(lambda)
  control <- complete_control(control, fam)
  control$ties <- ties
  prob <- check_identified(new_problem(L, node, fam, resp, X, offset, ridge))
  warn_unidentified(prob)

  # set up lambda
  prob <- with_free_ridge(prob, if (is.null(lambda)) 1 else lambda)
  eng <- choose_engine(engine, prob, if (is.null(lambda)) 1 else lambda)
  chosen <- if (!is.null(method)) choose_lambda(method, prob, control)
  if (!is.null(chosen)) lambda <- chosen$lambda
  if (is.null(lambda)) {
    lambda <- lambda_grid(prob, nlambda, lambda.min.ratio, eng, control)
    # the path starts from the trial fit at its top, not from the data
    if (!is.null(attr(lambda, "start"))) prob$start <- attr(lambda, "start")
    attr(lambda, "start") <- NULL
  }

  call <- match.call()
  call[[1L]] <- quote(lomvara)
  plan <- list(prob = prob, eng = eng, lambda = lambda, method = method, chosen = chosen,
               control = control, L = L, node = node, ridge = ridge, X = X, resp = resp,
               offset = offset, n = n, call = call)
  plan <- structure(plan, class = "lomvara_plan", fields = names(plan))
  if (defer) plan else fit_plan(plan)
}

# The fit and its output once the problem and lambda are set up. Fields that
# a caller added to the plan (the formula method's terms) go into the fit.
fit_plan <- function(plan) {
  prob <- plan$prob
  fam <- prob$fam
  lambda <- plan$lambda
  control <- plan$control

  # fit
  path <- fit_engine_path(plan$eng, prob, lambda, control, want_df = control$df)

  # tidy
  done <- finish_path(prob, path, lambda, control)
  path <- done$path
  diag <- done$diag
  if (all(path$status == 2L)) {
    stop("the ", fam$name, " fit failed at every lambda: ",
         explain_failure(path$message[1L], prob), call. = FALSE)
  }
  warn_path(prob, lambda, path, diag)
  beta <- path$beta
  dimnames(beta) <- list(colnames(plan$X), NULL)

  # output
  L <- plan$L
  out <- structure(list(
    lambda = lambda, lambda.method = plan$method, criterion = plan$chosen$value, alpha = path$alpha,
    beta = beta, df = path$df, df_probes = path$df_probes, linear.predictors = diag$linear.predictors,
    deviance = diag$deviance,
    nulldev = diag$nulldev, dev.ratio = diag$dev.ratio, converged = diag$converged,
    score = diag$score, call = plan$call, family = fam$name, laplacian = L, nodes = rownames(L),
    observed = plan$node, ridge = plan$ridge, engine = plan$eng$name, control = control,
    x = plan$X, y = plan$resp$y, response = plan$resp, weights = plan$resp$weights,
    offset = plan$offset, nobs = plan$n
  ), class = "lomvara")
  with_added_fields(out, plan)
}

# The fields a caller added to a plan, and the plan without them.
with_added_fields <- function(fit, plan) {
  added <- setdiff(names(plan), attr(plan, "fields"))
  fit[added] <- unclass(plan)[added]
  fit
}
plan_core <- function(plan) {
  fields <- attr(plan, "fields")
  structure(unclass(plan)[fields], class = "lomvara_plan", fields = fields)
}

# cv_lomvara() asks the next lomvara() call for its plan (the problem and
# lambda set up, nothing fitted), so that the fit to all data can run beside
# the folds' fits. The request is taken by the call that reads it.
plan_request <- new.env(parent = emptyenv())
plan_request$on <- FALSE
with_plan <- function(expr) {
  plan_request$on <- TRUE
  on.exit(plan_request$on <- FALSE)
  expr
}
take_plan_request <- function() {
  on <- plan_request$on
  plan_request$on <- FALSE
  on
}

# Intercepts with mean zero over the observed nodes (families whose
# likelihood does not see their common level).
centre_intercepts <- function(alpha, prob) {
  sweep(alpha, 2L, colMeans(alpha[prob$observed, , drop = FALSE]))
}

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

# Nodes taken from the row names of x or the names of y; rows are never
# matched to nodes by their position.
default_node <- function(x, y, n) {
  rn <- if (is.matrix(x) || is.data.frame(x)) rownames(x)
  if (is.data.frame(x) && .row_names_info(x) < 0L) rn <- NULL
  if (is.null(rn) && !is.matrix(y)) rn <- names(y)
  if (!is.null(rn)) return(rn)
  stop_arg("node", "is missing: give the node of each of the ", n, " observations, as the name ",
           "of a column of `data` (node = \"district\"), a vector of node names, or row names ",
           "that are node names. Rows are not matched to nodes by position; when they are in ",
           "the network's order, say so with node = rownames(network_laplacian(network)).")
}

# Covariates the node intercepts make unidentifiable are refused up front,
# by name. At lambda = 0 every node's intercept is free; covariates that are
# then aliased (with one observation per node: all of them) make that one
# lambda fail, or the whole call when it is the only one.
check_identified <- function(prob) {
  al <- aliased_covariates(prob$X, prob$comp[prob$node], prob$resp$weights)
  if (length(al)) {
    stop_arg("x", "has covariates that cannot be separated from the node intercepts or from ",
             "one another: ", paste0("`", al, "`", collapse = ", "), " (constant on every ",
             "connected part of the network, or a combination of other covariates). Remove ",
             if (length(al) > 1L) "them" else "it", ".")
  }
  prob
}

free_failure <- function(prob) {
  paste0("at lambda = 0 every node's intercept is free and absorbs its node's observations, ",
         if (all(prob$count <= 1L)) "and with one observation per node " else "and ",
         "the covariates ", paste0("`", prob$aliased_free, "`", collapse = ", "),
         " are then not identified; use lambda > 0")
}

# Fits the path on the engine, except at lambda = 0 when the covariates are
# not identified there: that lambda fails without being tried.
fit_engine_path <- function(eng, prob, lambda, control, want_df) {
  skip <- lambda == 0 & length(prob$aliased_free) > 0L
  if (all(skip)) stop_arg("lambda", "cannot be 0 here: ", free_failure(prob), ".")
  path <- eng$path(prob, lambda[!skip], control, want_df)
  if (any(skip)) {
    K <- length(lambda)
    widen <- function(m) {
      out <- matrix(NA_real_, nrow(m), K, dimnames = list(rownames(m), NULL))
      out[, !skip] <- m
      out
    }
    vec <- function(v, fill) replace(rep(fill, K), !skip, v)
    path <- list(alpha = widen(path$alpha), beta = widen(path$beta), df = vec(path$df, NA_real_),
                 df_probes = vec(path$df_probes, NA_integer_), status = vec(path$status, 2L),
                 message = vec(path$message, free_failure(prob)))
  }
  path
}

# Checks of the fitted path (on the coefficients as fitted), then, for
# families whose likelihood does not see the common level, the intercepts
# recentred and the linear predictors with them.
finish_path <- function(prob, path, lambda, control) {
  diag <- path_diagnostics(prob, path, lambda, control)
  if (prob$fam$common_level) {
    path$alpha <- centre_intercepts(path$alpha, prob)
    diag$linear.predictors <- linear_predictors(prob, path$alpha, path$beta)
  }
  list(path = path, diag = diag)
}
