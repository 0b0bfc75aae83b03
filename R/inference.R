# Uncertainty of a penalised fit. Every family maximises
#   Q(theta) = loglik(eta) - 1/2 alpha' (lambda L + R) alpha,
# theta = (alpha, beta), eta = Z alpha + X beta + offset (gaussian: loglik =
# -1/2 sum w (y - eta)^2, which is the least-squares objective times -1/2).
# Its negative Hessian is the penalised Hessian
#   H = D' W D + blockdiag(lambda L + R, 0),   D = [Z | X],
# W the negative Hessian of the log-likelihood in eta (diagonal for the
# exponential families, dense for the Cox partial likelihood). Split as
#   H = [A  B; B'  C],  A = Z'WZ + lambda L + R,  B = Z'WX,  C = X'WX,
# it is handled through a factor of the intercept block A (sparse Cholesky,
# or a dense factor when W is dense) and the p x p Schur complement
# S = C - B' A^-1 B, so that with E = A^-1 B
#   H^-1 = [A^-1 + E S^-1 E'   -E S^-1;  -S^-1 E'   S^-1].
# The Bayesian covariance of theta is scale * H^-1 (mgcv's Vp), the
# frequentist one scale * H^-1 D'WD H^-1 (mgcv's Ve). Where the likelihood
# does not see the common level of the intercepts, the system carries the
# engine's unit anchor on one node, whose inverse is a generalised inverse of
# H; the intercepts are reported centred over the observed nodes, whose
# covariance does not depend on the anchor.

# Largest system (intercepts of the nodes in the fit plus covariates) whose
# dense penalised Hessian is formed for families with a dense Hessian in eta
# (lomvara_control()'s dense_hessian_max; see R/inference-large.R beyond).
dense_inference_max <- 5000L

# Random probes of the estimate of diag(A^-1) on networks solved by conjugate
# gradients: its relative standard error is about sqrt(2 / sd_probes) per node
# at worst, typically far less where the inverse is diagonally dominant.
sd_probes <- 100

# Probes and Lanczos steps of the stochastic estimate of log det A in the
# smoothing-parameter criteria on such networks.
slq_probes <- 50
slq_steps <- 60

# The fitting problem of a fit, as lomvara() built it.
problem_of_fit <- function(object) {
  fam <- lomvara_family(object$family)
  new_problem(object$laplacian, object$observed, fam, object$response, object$x, object$offset,
              object$ridge)
}

# What does not change with lambda: the nodes in the system (observed, then
# the unobserved ones linked to them), the map of observations onto them,
# their Laplacian, the ridges, and how A is factorised ("cholesky": sparse
# Cholesky, symbolic analysis done once and kept in `cache`; "dense"; "cg":
# conjugate gradients and stochastic estimates, on networks whose factor
# would fill in).
inference_setup <- function(prob, control = lomvara_control()) {
  fam <- prob$fam
  kept <- c(prob$observed, prob$hidden)
  m <- length(kept)
  Lk <- methods::as(sub_laplacian(prob$laplacian, kept), "symmetricMatrix")
  dense_w <- !isTRUE(fam$hessian_diagonal)
  operator <- dense_w && m + prob$p > (control$dense_hessian_max %||% dense_inference_max)
  if (operator && !is.function(fam$hessian_times)) {
    stop_arg("object", "is a ", fam$name, " fit of ", m, " nodes and ", prob$p, " covariates: its ",
             "uncertainty needs the dense Hessian of the likelihood, formed only up to ",
             control$dense_hessian_max %||% dense_inference_max, " coefficients.")
  }
  # beyond the dense limit H is used through its exact products, the
  # diagonal part of W factorised as for the families with a diagonal W
  if (operator) dense_w <- FALSE
  solver <- if (dense_w) "dense" else {
    s <- control$solver %||% "auto"
    if (s == "auto") {
      as.character(choose_sparse_solver(Lk, control$max_factor_nnz %||% 2e7,
                                        control$max_factor_flops %||% 2e8))
    } else s
  }
  nk <- match(prob$node, kept)
  list(prob = prob, fam = fam, kept = kept, m = m, nk = nk, one_per_node = !anyDuplicated(nk),
       Lk = Lk,
       r_eng = prob$ridge_path$engine[kept], r_pen = prob$ridge_path$penalty[kept],
       nobs_kept = match(prob$observed, kept), solver = solver, dense_w = dense_w,
       operator = operator, control = control, cache = new.env(parent = emptyenv()))
}

# The pieces of H at (lambda, eta): the factor of A with its solve and log
# determinant, B, C, E = A^-1 B, the Schur complement and its inverse.
inference_at <- function(setup, lambda, eta) {
  prob <- setup$prob
  st <- setup$fam$state(eta, prob$resp)
  X <- prob$X
  m <- setup$m
  nk <- setup$nk
  dlogdetA <- NULL
  if (setup$dense_w) {
    # D'WD = D' diag(h) D - U U', formed without the n x n W
    f <- setup$fam$hessian_factors(eta, prob$resp, nk, m, X)
    a <- seq_len(m)
    b <- m + seq_len(prob$p)
    ZWZ <- diag(tabulate_weighted(nk, f$diag, m), m) - tcrossprod(f$U[a, , drop = FALSE])
    B <- matrix(0, m, prob$p)
    if (prob$p) B[sort(unique(nk)), ] <- rowsum(f$diag * X, nk, reorder = TRUE)
    B <- B - tcrossprod(f$U[a, , drop = FALSE], f$U[b, , drop = FALSE])
    C <- crossprod(X, f$diag * X) - tcrossprod(f$U[b, , drop = FALSE])
    if (is.null(setup$cache$hessian_checked)) check_dense_hessian(setup, ZWZ, B, C, eta)
    A <- ZWZ + lambda * as.matrix(setup$Lk) + diag(setup$r_eng, m)
    wn <- diag(ZWZ)
    ch <- chol((A + t(A)) / 2)
    solveA <- function(b) backsolve(ch, backsolve(ch, b, transpose = TRUE))
    logdetA <- 2 * sum(log(diag(ch)))
  } else {
    h <- st$hess
    wn <- node_sums(setup, h)
    B <- matrix(0, m, prob$p)
    if (prob$p) {
      if (isTRUE(setup$one_per_node)) B[nk, ] <- h * X
      else B[sort(unique(nk)), ] <- rowsum(h * X, nk, reorder = TRUE)
    }
    C <- crossprod(X, h * X)
    if (setup$solver == "cg") {
      A <- lambda * setup$Lk + Matrix::Diagonal(x = wn + setup$r_eng)
      solveA <- function(b) {
        b <- as.matrix(b)
        matrix(sparse_system_call(A, b, setup$control)$x, nrow(b), ncol(b))
      }
      logdetA <- NA_real_
    } else {
      A <- NULL
      f <- factor_at(setup, lambda, wn + setup$r_eng)
      solveA <- f$solve
      logdetA <- f$logdet
      dlogdetA <- f$dlogdet
    }
  }
  E <- if (prob$p) solveA(B) else matrix(0, m, 0L)
  S <- C - crossprod(B, E)
  S <- (S + t(S)) / 2
  Sch <- if (prob$p) chol(S) else matrix(0, 0L, 0L)
  list(setup = setup, lambda = lambda, eta = eta, state = st, A = A, B = B, C = C, wn = wn,
       chol = if (setup$dense_w) ch,
       E = E, S = S, Sinv = if (prob$p) chol2inv(Sch) else S,
       logdetS = if (prob$p) 2 * sum(log(diag(Sch))) else 0,
       solveA = solveA, logdetA = logdetA, dlogdetA = dlogdetA)
}

# Sums of a value per observation over the nodes of the system.
node_sums <- function(setup, w) {
  if (!isTRUE(setup$one_per_node)) return(tabulate_weighted(setup$nk, w, setup$m))
  out <- numeric(setup$m)
  out[setup$nk] <- w
  out
}

# The sparse factor of A = lambda L + diag(d) at (lambda, d), with log det A
# and a solve with A. One compiled factor per setup keeps its symbolic
# analysis for every lambda and Newton step; each call here is a numeric
# factorisation only. A solve asked of an older system than the factor now
# holds (another call here came in between) refactorises that system first,
# so every solve answers for the system it was made for.
factor_at <- function(setup, lambda, d) {
  cache <- setup$cache
  if (is.null(cache$factor)) {
    cache$factor <- .Call(lomvara_sparse_factor_new, as_penalty_sparse(setup$Lk))
    cache$factor_version <- 0
  }
  d <- as.double(d)
  lambda <- as.double(lambda)
  refactor <- function() {
    # counted before the factorisation, which may fail and leave no factor
    cache$factor_version <- cache$factor_version + 1
    ld <- .Call(lomvara_sparse_factor_set, cache$factor, lambda, d)
    version <<- cache$factor_version
    ld
  }
  version <- NULL
  logdet <- refactor()
  solve <- function(b) {
    if (cache$factor_version != version) refactor()
    .Call(lomvara_sparse_factor_solve, cache$factor, double_matrix(b))
  }
  # tr(A^-1 (dlambda L + diag(dd))), the derivative of log det A along that
  # change (NA where the system was not factorised)
  dlogdet <- function(dlambda, dd) {
    if (cache$factor_version != version) refactor()
    .Call(lomvara_sparse_factor_dlogdet, cache$factor, as.double(dlambda), as.double(dd))
  }
  list(logdet = logdet, solve = solve, dlogdet = dlogdet)
}

# The dense D'WD of a family (blocks ZWZ, B, C) is checked once against the
# family's own gradient along a random direction v: D'WD v against the
# central difference of -D' gradient(eta + t Dv). Where it is not the
# Hessian of the likelihood that the fit maximised, the covariances would be
# wrong, and they are refused instead.
check_dense_hessian <- function(setup, ZWZ, B, C, eta) {
  prob <- setup$prob
  m <- setup$m
  p <- prob$p
  v <- sin(seq_len(m + p) * 2.3)
  va <- v[seq_len(m)]
  vb <- v[m + seq_len(p)]
  Dv <- va[setup$nk] + drop(prob$X %*% vb)
  h <- 1e-4
  dg <- (setup$fam$state(eta + h * Dv, prob$resp)$gradient -
           setup$fam$state(eta - h * Dv, prob$resp)$gradient) / (2 * h)
  fd <- -c(tabulate_weighted(setup$nk, dg, m), crossprod(prob$X, dg))
  Hv <- c(ZWZ %*% va + B %*% vb, crossprod(B, va) + C %*% vb)
  if (max(abs(Hv - fd)) > 1e-5 * max(1, max(abs(Hv)))) {
    stop_arg("family", "\"", setup$fam$name, "\": the Hessian of the likelihood at this fit ",
             "disagrees with its gradient's differences; standard errors and smoothing ",
             "criteria cannot be computed.")
  }
  setup$cache$hessian_checked <- TRUE
}

# H^-1 (ra, rb): the intercept and covariate parts of the solution.
solve_H <- function(sys, ra, rb) {
  y <- sys$solveA(ra)
  if (!length(rb)) return(list(a = drop(y), b = numeric()))
  b <- sys$Sinv %*% (rb - crossprod(sys$B, y))
  list(a = drop(y - sys$E %*% b), b = drop(b))
}

# diag(A^-1), tr(A^-1 L) and how they were had: exact from the selected
# inverse of the factor (or the dense inverse), or on the networks solved by
# conjugate gradients estimates from random probes of a fixed seed (with
# their standard errors; the trace then NA).
inverse_diagonal <- function(sys) {
  setup <- sys$setup
  if (setup$dense_w) {
    Ai <- chol2inv(sys$chol)
    return(list(diag = diag(Ai), diag_se = numeric(setup$m), trace_penalty =
                  sum(Ai * as.matrix(setup$Lk)), method = "exact"))
  }
  ctrl <- setup$control
  if (setup$solver == "cg") {
    res <- sparse_system_call(sys$A, NULL, ctrl, diag_probes = sd_probes)
    return(list(diag = res$diag, diag_se = res$diag_se, trace_penalty = NA_real_,
                method = "estimate"))
  }
  res <- sparse_selected_inverse(setup$Lk, sys$wn, sys$lambda, ridge = setup$r_eng)
  list(diag = res$diag, diag_se = numeric(setup$m), trace_penalty = res$trace_penalty,
       method = "exact")
}

# Effective degrees of freedom tr(H^-1 D'WD) = (m + p) - tr(H^-1 (lambda L + R)),
# R including the anchor of the common level, which the data do not see.
# With only an estimate of diag(A^-1) (diagonal W), the same trace as
# tr(A^-1 Z'WZ) + tr(S^-1 (E'Z'WZ E - 2 E'B + C)), with the estimate's error.
inference_edf <- function(sys, inv = NULL) {
  setup <- sys$setup
  ES <- sys$E %*% sys$Sinv
  # tr(A^-1 (lambda L + R)): on a factor the derivative of log det A along
  # lambda L + R, exact at about the cost of a few factorisations (a
  # selected inversion costs more); else from diag(A^-1) and tr(A^-1 L)
  D <- if (is.null(inv) && !is.null(sys$dlogdetA)) {
    sys$dlogdetA(sys$lambda, rep_len(setup$r_eng, setup$m))
  } else NA_real_
  if (!is.finite(D)) {
    if (is.null(inv)) inv <- inverse_diagonal(sys)
    if (is.na(inv$trace_penalty)) {
      if (setup$dense_w) return(NA_real_)
      cov_term <- if (ncol(sys$E)) {
        sum(sys$Sinv * (crossprod(sys$E, sys$wn * sys$E) - 2 * crossprod(sys$E, sys$B) + sys$C))
      } else 0
      return(sum(sys$wn * inv$diag) + cov_term)
    }
    D <- sys$lambda * inv$trace_penalty + sum(setup$r_eng * inv$diag)
  }
  setup$m + ncol(sys$E) - D - sys$lambda * sum(ES * as.matrix(setup$Lk %*% sys$E)) -
    sum(setup$r_eng * rowSums(ES * sys$E))
}

# The scale of the covariance: for families with a dispersion the residual
# variance RSS / (n - edf) (n the observations of positive weight), else 1.
inference_scale <- function(sys, edf) {
  prob <- sys$setup$prob
  if (!isTRUE(prob$fam$scale_estimated)) return(1)
  n <- sum(prob$resp$weights > 0)
  dev <- prob$fam$deviance(sys$eta, prob$resp)
  if (!is.finite(edf) || n - edf <= 0) {
    stop_arg("s", "leaves no residual degrees of freedom (n - edf <= 0, or edf not available): ",
             "the scale cannot be estimated there.")
  }
  dev / (n - edf)
}

# Everything the methods need at one lambda `s` of the path (computed once
# per call of a method): the system at the fit, the diagonal of A^-1, the
# effective degrees of freedom and the scale.
fit_inference <- function(object, s, need_nodes = TRUE) {
  k <- match_lambda(s, object)
  lambda <- object$lambda[k]
  if (!(lambda > 0)) {
    stop_arg("s", "is 0: without the penalty the node intercepts have no posterior; standard ",
             "errors need lambda > 0.")
  }
  if (!object$converged[k] || anyNA(object$beta[, k])) {
    stop_arg("s", "is a lambda at which the fit did not converge; its standard errors would ",
             "not be those of the penalised estimate.")
  }
  prob <- problem_of_fit(object)
  setup <- inference_setup(prob, object$control)
  eta <- object$linear.predictors[, k]
  if (setup$operator) {
    sys <- operator_inference_at(setup, lambda, eta)
    inv <- if (need_nodes || isTRUE(prob$fam$scale_estimated)) operator_nodes(sys)
    edf <- if (!is.null(inv)) inv$edf else NA_real_
  } else {
    sys <- inference_at(setup, lambda, eta)
    inv <- if (need_nodes || isTRUE(prob$fam$scale_estimated)) inverse_diagonal(sys)
    edf <- if (!is.null(inv)) inference_edf(sys, inv) else NA_real_
  }
  # With a diagonal W the trace is the fit's own degrees of freedom: where
  # the fit has it exactly and the inverse here is only estimated, the fit's
  # value is taken (and with it an exact scale).
  estimated <- identical(inv$method, "estimate")
  if (estimated && isTRUE(prob$fam$hessian_diagonal) && isTRUE(object$df_probes[k] == 0L)) {
    edf <- object$df[k]
    estimated <- FALSE
  }
  if (!is.finite(edf)) {
    edf <- object$df[k]
    estimated <- df_estimated(object, k)
  }
  scale <- inference_scale(sys, edf)
  list(object = object, k = k, lambda = lambda, setup = setup, sys = sys, inv = inv, edf = edf,
       edf_estimated = estimated, scale = scale, p = prob$p)
}

# Covariance of the covariates: Bayesian scale * S^-1, or frequentist
# scale * (H^-1 D'WD H^-1)_bb = scale * (S^-1 - S^-1 E' P E S^-1), P the
# penalty on the intercepts (D'WD = H - P).
covariate_vcov <- function(inf, freq = FALSE) {
  sys <- inf$sys
  V <- sys$Sinv
  if (freq && inf$p) {
    ES <- covariance_ab(sys)
    P <- inf$lambda * inf$setup$Lk + Matrix::Diagonal(x = inf$setup$r_eng)
    V <- V - crossprod(ES, as.matrix(P %*% ES))
  }
  V <- inf$scale * (V + t(V)) / 2
  nm <- colnames(inf$object$x)
  dimnames(V) <- list(nm, nm)
  V
}

# The centring weights over the observed nodes of the system (zero where the
# likelihood identifies the level: then C = I).
centring_weights <- function(setup) {
  cc <- numeric(setup$m)
  if (isTRUE(setup$fam$common_level)) cc[setup$nobs_kept] <- 1 / length(setup$nobs_kept)
  cc
}

# (H^-1)_ab, the intercepts' and covariates' block of H^-1 (uncentred).
covariance_ab <- function(sys) {
  if (isTRUE(sys$operator)) sys$cov_ab else -sys$E %*% sys$Sinv
}

# Posterior means and standard deviations of the intercepts of the network's
# nodes. Nodes of the system: scale * diag(H^-1)_aa, centred over the
# observed nodes where the likelihood does not see the common level (then
# Var(a - 1 c'a) = V - 2 V c 1' + c'Vc, c the centring weights). Nodes of parts
# of the network without data take the observed mean, which the penalty does
# not bound: Inf.
node_sds <- function(inf) {
  sys <- inf$sys
  setup <- inf$setup
  cc <- centring_weights(setup)
  if (isTRUE(sys$operator)) {
    v <- inf$inv$diag                     # an estimate of the centred variances already
    cov_ab <- sys$cov_ab
  } else {
    ES <- sys$E %*% sys$Sinv
    v <- inf$inv$diag + rowSums(ES * sys$E)
    cov_ab <- -ES
    if (any(cc > 0)) {
      Vc <- drop(sys$solveA(cc)) + drop(ES %*% crossprod(sys$E, cc))
      v <- v - 2 * Vc + sum(cc * Vc)
    }
  }
  cov_ab <- sweep(cov_ab, 2L, colSums(cc * cov_ab))
  N <- setup$prob$N
  sd <- rep(Inf, N)
  sd[setup$kept] <- sqrt(pmax(v, 0) * inf$scale)
  se <- rep(NA_real_, N)
  # sd = sqrt(scale v): an error e in v is one of scale e / (2 sd) in sd
  se[setup$kept] <- if (inf$inv$method == "exact") 0 else
    inf$scale * inf$inv$diag_se / (2 * pmax(sd[setup$kept], 1e-300))
  cab <- matrix(NA_real_, N, inf$p)
  cab[setup$kept, ] <- inf$scale * cov_ab
  list(sd = sd, sd_se = se, cov_ab = cab, method = inf$inv$method)
}

#' Uncertainty of network-penalised fits
#'
#' Covariances, confidence intervals and standard errors of the covariate
#' coefficients and node intercepts of a \code{"lomvara"} fit at one lambda
#' of its path, as \pkg{mgcv} gives them for the same model.
#'
#' @section Definitions:
#' With \eqn{\theta = (\alpha, \beta)}, \eqn{D = [Z | X]} the design (Z maps
#' observations to nodes) and \eqn{W} the negative Hessian of the
#' log-likelihood in the linear predictor at the fit (the case weights for
#' gaussian, \eqn{w\mu(1-\mu)} for binomial, \eqn{w\mu} for poisson, the full
#' Hessian of the partial likelihood for Cox, exact for the fit's handling of
#' ties), the penalised Hessian
#' is \eqn{H = D'WD + \mathrm{blockdiag}(\lambda L + R, 0)}, R the ridge.
#' \itemize{
#' \item \code{vcov(fit, freq = FALSE)} is the Bayesian covariance
#'   \eqn{\phi H^{-1}} (\pkg{mgcv}'s \code{Vp}), its covariate block: the
#'   inverse of the Schur complement \eqn{X'WX - X'WZ A^{-1} Z'WX},
#'   \eqn{A} the intercept block of \eqn{H}; \code{freq = TRUE} gives the
#'   frequentist \eqn{\phi H^{-1} D'WD H^{-1}} (\code{Ve}).
#' \item The scale \eqn{\phi} is 1 for binomial, poisson and Cox, and for
#'   gaussian the residual variance \eqn{RSS / (n - \tau)} with \eqn{\tau
#'   = tr(H^{-1} D'WD)} the effective degrees of freedom and n the
#'   observations of positive weight (\pkg{mgcv}'s \code{sig2}; also
#'   \code{sigma(fit)^2}).
#' \item The standard deviations of the node intercepts are the square roots
#'   of the diagonal of the intercept block of \eqn{\phi H^{-1}}:
#'   \eqn{diag(A^{-1})} plus the covariates' term through the Schur
#'   complement. \eqn{diag(A^{-1})} is exact: from a selected inversion of the
#'   sparse Cholesky factor (or the dense inverse); on networks that the
#'   sparse engine solves by conjugate gradients (the factor would fill in)
#'   it is estimated from 100 random probes drawn from the seed
#'   \code{lomvara_control()$df_seed}, whose standard error is the
#'   \code{sd_se} attribute of the intercept table.
#' \item Cox: the partial likelihood does not see the common level of the
#'   intercepts. The intercepts are centred over the observed nodes, and
#'   their covariance is that of the centred intercepts (the common level
#'   projected out); the covariates' block is unaffected.
#' \item Nodes of parts of the network without data take the mean of the
#'   observed intercepts, whose level the penalty does not bound: their
#'   standard deviation is \code{Inf}.
#' }
#' Tests and intervals use the t distribution with \eqn{n - \tau} degrees of
#' freedom for gaussian fits (the scale estimated) and the normal
#' distribution otherwise, as \code{summary.gam} does for parametric terms.
#' Standard errors are given only at lambda values of the fitted path (not
#' interpolated), at lambda > 0 and where the fit converged.
#'
#' @section Cox:
#' The negative Hessian of the log partial likelihood in the linear predictor
#' is \eqn{W = \mathrm{diag}(h) - \sum_{t,k} \omega_t q_{tk} q_{tk}'}: each
#' event time t with \eqn{d_t} events of summed weight \eqn{\omega_t d_t}
#' has \eqn{d_t} terms k = 0, ..., \eqn{d_t - 1} with denominators
#' \eqn{S_{tk} = \sum_j a_{tkj} r_j}, \eqn{r_j = w_j e^{\eta_j}},
#' \eqn{a_{tkj}} 1 for the others at risk and \eqn{1 - k/d_t} for the events
#' of t (Efron; 1 for Breslow), \eqn{q_{tkj} = a_{tkj} r_j / S_{tk}} and h the
#' sum of \eqn{\omega_t q_{tk}}, over risk sets of (start, stop] data within
#' strata. It is the exact Hessian of the likelihood that the fit maximised
#' with either handling of ties.
#' Up to \code{lomvara_control()$dense_hessian_max} (5000) intercepts and
#' covariates the dense \eqn{H} is formed, from \eqn{D'WD = D'\mathrm{diag}(h)D
#' - UU'} with U holding one or two columns per event time (W itself is never
#' formed), and factorised, and everything is exact; the dense Hessian of a family is checked against its gradient before
#' use. Beyond, \eqn{H} is used through its exact products \eqn{Hv = D'W(Dv)
#' + P v} (\eqn{W v} in O(n log n)), solved by conjugate gradients
#' preconditioned by its diagonal part \eqn{H_d = D'\mathrm{diag}(W)D + P}
#' (the system of the families with a diagonal W), with the common level
#' deflated (\eqn{H u = P u} on the level u); the solves stop at a relative
#' residual of \code{cg_tol}.
#' \itemize{
#' \item \code{vcov()}, \code{confint()} and the coefficient table take p
#'   such solves and are exact to that tolerance, as is
#'   \code{predict(se.fit = TRUE)} at new nodes.
#' \item The intercepts' standard deviations are
#'   \eqn{diag(G_d) + diag(G - G_d)}, \eqn{G = C H^{-1} C'} the centred
#'   covariance (\eqn{C} the centring over the observed nodes) and \eqn{G_d}
#'   the same of \eqn{H_d}: the first term exact from the selected inverse of
#'   \eqn{H_d}'s factor (a probe estimate where it is solved by conjugate
#'   gradients), the second estimated from 30 Rademacher probes of the seed
#'   \code{df_seed}. \code{attr(, "sd_method")} is then \code{"estimate"} and
#'   \code{attr(, "sd_se")} the standard error of each sd (about 1e-3 of it
#'   on grids).
#' \item The effective degrees of freedom \eqn{tr(H^{-1}D'WD)} are the exact
#'   \eqn{tr(H_d^{-1}D'\mathrm{diag}(W)D)} plus the same probes' estimate of
#'   the difference.
#' }
#' \code{lambda = "REML"}, \code{"ML"} and \code{"GCV"} need the dense
#' \eqn{H} and are refused beyond the limit.
#'
#' @param object a \code{"lomvara"} fit.
#' @param s a single lambda of the fit's path (may be omitted when the path
#'   has one value).
#' @param freq \code{FALSE}: the Bayesian covariance; \code{TRUE}: the
#'   frequentist one.
#' @param parm covariates, by name or position (default all).
#' @param level confidence level.
#' @param ... not used: an unknown argument is an error.
#' @return \code{vcov}: a p x p matrix named by the covariates.
#'   \code{confint}: a matrix with the lower and upper limits.
#' @seealso \code{\link{summary.lomvara}}, \code{\link{predict.lomvara}}
#' @examples
#' fit <- lomvara(y ~ x1 + x2, data = karate_sim, network = karate,
#'                node = "node", lambda = 1)
#' vcov(fit)
#' confint(fit)
#' head(summary(fit)$intercepts)
#' @name lomvara-inference
NULL

#' @rdname lomvara-inference
#' @importFrom stats vcov confint
#' @export
vcov.lomvara <- function(object, s = NULL, freq = FALSE, ...) {
  check_no_dots(..., fn = "vcov.lomvara")
  freq <- check_flag(freq, "freq")
  s <- check_single_s(s, object)
  covariate_vcov(fit_inference(object, s, need_nodes = FALSE), freq)
}

#' @rdname lomvara-inference
#' @export
confint.lomvara <- function(object, parm, level = 0.95, s = NULL, ...) {
  check_no_dots(..., fn = "confint.lomvara")
  level <- check_number(level, "level", lower = 0, upper = 1)
  if (!(level > 0 && level < 1)) stop_arg("level", "must lie strictly between 0 and 1.")
  s <- check_single_s(s, object)
  inf <- fit_inference(object, s, need_nodes = FALSE)
  tab <- coefficient_table(inf)
  nm <- rownames(tab)
  if (missing(parm)) parm <- nm
  if (is.numeric(parm)) {
    if (anyNA(parm) || any(parm < 1 | parm > length(nm) | parm != round(parm))) {
      stop_arg("parm", "must name covariates of the fit or give their positions (1 to ",
               length(nm), ").")
    }
    parm <- nm[parm]
  } else if (!is.character(parm) || !all(parm %in% nm)) {
    stop_arg("parm", "names no covariate of the fit: ",
             paste(setdiff(parm, nm), collapse = ", "), ".")
  }
  a <- (1 - level) / 2
  q <- reference_quantile(inf, 1 - a)
  est <- tab[parm, 1L]
  se <- tab[parm, 2L]
  ci <- cbind(est - q * se, est + q * se)
  pct <- paste(format(100 * c(a, 1 - a), trim = TRUE, scientific = FALSE, digits = 3), "%")
  dimnames(ci) <- list(parm, pct)
  ci
}

# Residual degrees of freedom of the t reference (gaussian), or Inf (normal).
reference_df <- function(inf) {
  if (!isTRUE(inf$setup$fam$scale_estimated)) return(Inf)
  sum(inf$setup$prob$resp$weights > 0) - inf$edf
}

reference_quantile <- function(inf, prob) {
  df <- reference_df(inf)
  if (is.finite(df)) stats::qt(prob, df) else stats::qnorm(prob)
}

# The table of summary.glm: estimate, standard error, z or t value, p-value.
coefficient_table <- function(inf) {
  beta <- inf$object$beta[, inf$k]
  se <- sqrt(pmax(diag(covariate_vcov(inf)), 0))
  stat <- beta / se
  df <- reference_df(inf)
  if (is.finite(df)) {
    p <- 2 * stats::pt(-abs(stat), df)
    cn <- c("Estimate", "Std. Error", "t value", "Pr(>|t|)")
  } else {
    p <- 2 * stats::pnorm(-abs(stat))
    cn <- c("Estimate", "Std. Error", "z value", "Pr(>|z|)")
  }
  matrix(c(beta, se, stat, p), length(beta), 4L, dimnames = list(names(beta) %||% colnames(inf$object$x), cn))
}

# The tables where the fit gives no standard errors: estimates and NA.
coefficient_table_without_se <- function(object, k) {
  beta <- object$beta[, k]
  scaled <- isTRUE(lomvara_family(object$family)$scale_estimated)
  cn <- c("Estimate", "Std. Error", if (scaled) c("t value", "Pr(>|t|)") else c("z value", "Pr(>|z|)"))
  matrix(c(beta, rep(NA_real_, 3 * length(beta))), length(beta), 4L,
         dimnames = list(colnames(object$x), cn))
}

intercept_table_without_sd <- function(object, k) {
  data.frame(node = object$nodes, estimate = unname(object$alpha[, k]), sd = NA_real_,
             observed = seq_along(object$nodes) %in% object$observed, stringsAsFactors = FALSE)
}

# The intercepts' table: node, estimate, sd, observed (whether the node has
# observations), with the way the sds were had as attributes.
intercept_table <- function(inf) {
  ns <- node_sds(inf)
  obj <- inf$object
  out <- data.frame(node = obj$nodes, estimate = unname(obj$alpha[, inf$k]), sd = ns$sd,
                    observed = seq_along(obj$nodes) %in% obj$observed,
                    stringsAsFactors = FALSE)
  attr(out, "sd_method") <- ns$method
  attr(out, "sd_se") <- ns$sd_se
  out
}

# The compiled conjugate-gradient solve of A X = B and, with probes > 0, the
# stochastic Lanczos estimate of log det A (probes drawn from `seed`, the same
# at every lambda of a search).
sparse_system_call <- function(A, B, control, probes = 0, diag_probes = 0) {
  A <- methods::as(methods::as(A, "generalMatrix"), "CsparseMatrix")
  ctrl <- list(probes = as.double(probes), diag_probes = as.double(diag_probes),
               lanczos_steps = as.double(slq_steps),
               seed = as.double(control$df_seed %||% 1), cg_tol = as.double(control$cg_tol %||% 1e-10),
               cg_max_iter = as.double(control$cg_max_iter %||% max(1000, 2 * nrow(A))))
  .Call(lomvara_sparse_inference, A, if (!is.null(B)) double_matrix(B), ctrl)
}

# Standard errors of predictions eta = alpha_node + x'beta + offset at the
# lambdas `s` (on the path): `idx` the row of each prediction's node among the
# network's nodes followed by the new nodes of `newlinks`, X the covariates
# (NULL when the fit has none). Network nodes: the intercept's posterior
# variance plus the covariates' terms. New nodes linked to the network: their
# intercept is M alpha (the penalty-minimising values given the network's),
# whose variance is M V M' plus the penalty's conditional variance of the new
# nodes given the network, (scale / lambda) (L_new,new)^-1. Nodes the data do
# not reach: Inf.
prediction_se <- function(object, s, idx, X, newlinks) {
  N <- length(object$nodes)
  map <- if (!is.null(newlinks)) new_node_map(object, newlinks)
  out <- matrix(NA_real_, length(idx), length(s))
  scales <- numeric(length(s))
  for (j in seq_along(s)) {
    inf <- fit_inference(object, s[j])
    scales[j] <- inf$scale
    ns <- node_sds(inf)
    Vb <- if (inf$p) covariate_vcov(inf) else matrix(0, 0L, 0L)
    xs <- if (inf$p) X else matrix(0, length(idx), 0L)
    quad_x <- if (inf$p) rowSums((xs %*% Vb) * xs) else numeric(length(idx))
    v <- rep(Inf, length(idx))
    net <- idx <= N
    if (any(net)) {
      k <- idx[net]
      cross <- if (inf$p) rowSums(xs[net, , drop = FALSE] * ns$cov_ab[k, , drop = FALSE]) else 0
      v[net] <- ns$sd[k]^2 + 2 * cross + quad_x[net]
    }
    if (!is.null(map)) {
      rows <- which(!net & (idx - N) %in% map$reached)
      if (length(rows)) {
        r <- match(idx[rows] - N, map$reached)
        Mr <- map$M[r, , drop = FALSE]
        J <- which(Matrix::colSums(abs(map$M) > 0) > 0)
        if (all(is.finite(ns$sd[J]))) {
          cj <- intercept_covariance(inf, J)
          MJ <- as.matrix(Mr[, J, drop = FALSE])
          va <- rowSums((MJ %*% cj) * MJ)
          cross <- if (inf$p) rowSums(xs[rows, , drop = FALSE] * (MJ %*% ns$cov_ab[J, , drop = FALSE])) else 0
          cond <- inf$scale / inf$lambda * map$cond[r]
          v[rows] <- va + 2 * cross + quad_x[rows] + cond
        }
      }
    }
    out[, j] <- sqrt(pmax(v, 0))
  }
  attr(out, "scale") <- scales
  out
}

# Covariance of the intercepts of the network nodes J (all in the system):
# scale * (A^-1 + E S^-1 E')[J, J], centred where the common level is not
# identified. The solves with A take `block` columns at a time; the operator
# form (a block conjugate gradient, whose columns depend on the others of
# their block) takes J at once and has no use for it.
intercept_covariance <- function(inf, J, block = max(64L, floor(2^25 / inf$setup$m))) {
  sys <- inf$sys
  setup <- inf$setup
  m <- setup$m
  kj <- match(J, setup$kept)
  if (isTRUE(sys$operator)) {
    Ej <- matrix(0, m + setup$prob$p, length(kj))
    Ej[cbind(kj, seq_along(kj))] <- 1
    G <- centred_solve(sys, Ej, sys$H_solve)[kj, , drop = FALSE]
    return(inf$scale * (G + t(G)) / 2)
  }
  ES <- sys$E %*% sys$Sinv
  cc <- centring_weights(setup)
  centred <- any(cc > 0)
  nj <- length(kj)
  # columns J of the inverse: A^-1 E_J + ES E_J', of which only the rows J
  # and the centring sums are kept. The solves go a block of columns at a
  # time (by default at most 2^25 entries, 256 MB, and at least 64 columns),
  # so that the memory is that of a block of columns of the system, not of
  # |J|; the second term is formed on the rows J alone.
  EJ <- t(sys$E[kj, , drop = FALSE])
  G <- ES[kj, , drop = FALSE] %*% EJ
  cG <- if (centred) drop(crossprod(cc, ES) %*% EJ) else numeric(nj)
  for (from in seq.int(1L, by = block, length.out = ceiling(nj / block))) {
    cols <- from:min(nj, from + block - 1L)
    Ej <- matrix(0, m, length(cols))
    Ej[cbind(kj[cols], seq_along(cols))] <- 1
    Aj <- sys$solveA(Ej)
    rm(Ej)
    if (centred) cG[cols] <- cG[cols] + colSums(cc * Aj)
    G[, cols] <- G[, cols] + Aj[kj, , drop = FALSE]
  }
  if (centred) {
    Gc <- drop(sys$solveA(cc)) + drop(ES %*% crossprod(sys$E, cc))
    G <- G - outer(Gc[kj], rep(1, nj)) - outer(rep(1, nj), cG) + sum(cc * Gc)
  }
  inf$scale * (G + t(G)) / 2
}

# The intercepts of new nodes as a linear map of the network's: for the new
# nodes reached from the network (rows `reached`, numbered among the new
# nodes) M = -L_nn^-1 L_nk, and the diagonal of L_nn^-1, which scales their
# conditional variance given the network's intercepts.
new_node_map <- function(object, newlinks) {
  old <- object$nodes
  edges <- as.data.frame(newlinks, stringsAsFactors = FALSE)
  ends <- cbind(node_key(edges[[1]]), node_key(edges[[2]]))
  new <- setdiff(unique(c(ends)), old)
  edges[[1]] <- ends[, 1]
  edges[[2]] <- ends[, 2]
  A <- adjacency_of_edges(edges, c(old, new))
  Lnew <- Matrix::Diagonal(x = Matrix::rowSums(A)) - A
  known <- seq_along(old)
  unknown <- length(old) + seq_along(new)
  comp <- network_components(Lnew)
  reached <- unknown[comp[unknown] %in% comp[known[Matrix::rowSums(A)[known] > 0]]]
  if (!length(reached)) return(NULL)
  Lnn <- sub_laplacian(Lnew, reached)
  M <- Matrix::solve(Lnn, -laplacian_blocks(Lnew, reached, known))
  cond <- Matrix::diag(Matrix::solve(Lnn, Matrix::Diagonal(length(reached))))
  list(reached = reached - length(old), M = methods::as(M, "CsparseMatrix"), cond = cond)
}

# The derivative of the mean in eta: the family's own where it has one, else
# a Richardson-extrapolated central difference.
mean_derivative <- function(fam, eta) {
  sf <- fam$stats_family()
  if (is.function(sf$mu.eta)) return(sf$mu.eta(eta))
  h <- 1e-3 * (1 + abs(eta))
  d1 <- (fam$mean(eta + h) - fam$mean(eta - h)) / (2 * h)
  d2 <- (fam$mean(eta + h / 2) - fam$mean(eta - h / 2)) / h
  (4 * d2 - d1) / 3
}

# se.fit of predict(): a flag, refused for classes and for lambdas off the
# path (standard errors are never interpolated).
check_se_fit <- function(se.fit, type, s, object, exact) {
  se.fit <- check_flag(se.fit, "se.fit")
  if (!se.fit) return(FALSE)
  if (type == "class") stop_arg("se.fit", "is not available for type = \"class\".")
  if (!is.null(s) && !isTRUE(exact) && is.numeric(s) && !all(on_path(s, object$lambda))) {
    stop_arg("s", "must be lambda values of the fit for se.fit = TRUE (standard errors are not ",
             "interpolated): not fitted: ", paste(signif(s[!on_path(s, object$lambda)], 4),
                                                  collapse = ", "), "; use exact = TRUE to refit.")
  }
  TRUE
}

# list(fit, se.fit) of predict() from the linear predictors `eta`.
with_se <- function(object, s, eta, idx, X, newlinks, type, fitted = FALSE) {
  fam <- lomvara_family(object$family)
  se <- prediction_se(object, s, idx, X, newlinks)
  residual_scale <- stats::setNames(sqrt(attr(se, "scale")), lambda_names(s))
  attr(se, "scale") <- NULL
  fit <- eta
  if (type == "response") {
    fit <- fam$mean(eta)
    se <- se * abs(mean_derivative(fam, eta))
  }
  dimnames(se) <- dimnames(fit) <- list(rownames(eta), lambda_names(s))
  if (fitted) {
    fit <- stats::napredict(object$na.action, fit)
    se <- stats::napredict(object$na.action, se)
  }
  list(fit = drop_single(fit), se.fit = drop_single(se),
       residual.scale = if (length(s) == 1L) unname(residual_scale) else residual_scale)
}
