# Lambda chosen by REML, ML or GCV. Each candidate lambda is fitted by
# Newton steps on the penalised system of R/inference.R, warm-started from
# the nearest candidate already fitted; one compiled sparse factor keeps its
# symbolic analysis for the whole search, so that every Newton step of every
# candidate is one numeric factorisation. The criterion is then read off the
# same factor at the converged fit (log-determinant from its pivots, the
# p x p Schur complement), and lomvara() fits the chosen lambda with its
# engine.

#' Lambda chosen by REML, ML or GCV
#'
#' \code{lomvara(..., lambda = "REML")} (or \code{"ML"}, \code{"GCV"})
#' chooses one lambda by minimising a criterion and returns the ordinary fit
#' at it; \code{fit$lambda.method} names the criterion and
#' \code{fit$criterion} is its value there.
#'
#' @section Definitions:
#' With \eqn{H = D'WD + S_\lambda} the penalised Hessian at the fit (see
#' \link{lomvara-inference}), \eqn{S_\lambda = \lambda L + R} the penalty on
#' the intercepts, \eqn{D_p} the penalised deviance (gaussian: \eqn{\sum
#' w_i (y_i - \eta_i)^2 + \alpha' S_\lambda \alpha}; otherwise \eqn{-2} times
#' the log-likelihood plus \eqn{\alpha' S_\lambda \alpha}), n the observations
#' of positive weight and \eqn{M_p} the dimension of the penalty's null
#' space (the covariates and one level per connected part of the network
#' without a ridge), the criteria, as \pkg{mgcv} defines them, are
#' \describe{
#' \item{REML}{gaussian, with the scale profiled out:
#'   \eqn{\frac{n - M_p}{2}(\log(2\pi D_p/(n - M_p)) + 1) + \frac12 \log|H|
#'   - \frac12 \log|S_\lambda|_+ - \frac12\sum\log w_i}, exact; binomial,
#'   poisson and Cox: the Laplace approximation \eqn{D_p/2 + \frac12\log|H|
#'   - \frac12\log|S_\lambda|_+ - \frac{M_p}2 \log 2\pi}. For Cox,
#'   \eqn{\log|H|} is taken over the identified coefficients (the common level
#'   projected out).}
#' \item{ML}{as REML with the covariates and the level of each connected part
#'   as fixed effects: \eqn{n} for \eqn{n - M_p} and \eqn{\log|H_{rr}|} for
#'   \eqn{\log|H|}, \eqn{H_{rr}} the intercept block of \eqn{H} restricted to
#'   intercepts that sum to zero over the observations of each part (the
#'   constraint of \pkg{mgcv}'s smooth, which sums over data rows). For Cox
#'   the common level is no parameter of the partial likelihood: \eqn{H_{rr}}
#'   is then the intercept block of the partial likelihood's Hessian plus
#'   \eqn{S_\lambda} on those constrained intercepts, the anchor that the
#'   fit uses to fix the level taken out. (\pkg{mgcv}'s \code{cox.ph}
#'   accepts \code{method = "ML"} but returns its REML score and smoothing
#'   parameter there; this criterion differs from REML by the covariates'
#'   and levels' terms.)}
#' \item{GCV}{gaussian: \eqn{n D / (n - \tau)^2}, D the residual sum of
#'   squares and \eqn{\tau} the effective degrees of freedom; for families
#'   with a fixed scale the UBRE (Mallows' Cp) score \eqn{D/n + 2\tau/n - 1},
#'   D the deviance, as \pkg{mgcv}'s \code{"GCV.Cp"}.}
#' }
#' \eqn{\log|H|} is the sum of the logs of the sparse Cholesky factor's
#' diagonal plus the log-determinant of the p x p Schur complement;
#' \eqn{\log|S_\lambda|_+} is \eqn{(m - c)\log\lambda} plus the log
#' pseudo-determinant of L over the m nodes in c connected parts (matrix-tree
#' theorem), parts with a ridge taking \eqn{\log|\lambda L + R|}.
#'
#' For Cox, the criteria need the dense penalised Hessian: beyond
#' \code{lomvara_control()$dense_hessian_max} intercepts and covariates they
#' are an error that says so.
#'
#' @section Search:
#' The criterion is minimised over \eqn{\log\lambda}: three candidates
#' spaced by 1.5 decades below \eqn{\lambda_{max}} of the default grid,
#' moved by 1.5 decades at a time (up to \eqn{10^9 \lambda_{max}} and down to
#' \eqn{10^{-12} \lambda_{max}}) until the middle candidate is lower than
#' both ends by more than \eqn{10^{-7}(1 + |V|)}, then Brent's safeguarded
#' parabolic search within that bracket, its first step the vertex of the
#' parabola through the bracket's three candidates, to a relative precision
#' of about 1e-7 in lambda, or until the three best candidates' values agree
#' to within \eqn{10^{-17} m} times the summed magnitudes of the
#' criterion's terms, m the intercepts in the system: about twice the
#' rounding error of the log-determinant from a factor of m pivots (which
#' grows about as m; a relative \eqn{5 \times 10^{-13}} at 1e5 nodes on a
#' grid), below which the criterion's values no longer order the
#' candidates. A criterion that keeps falling towards the end of the
#' range, or only levels off there (as REML and ML may with one observation
#' per node), has no interior optimum: that is an error that says so, not a
#' boundary value returned as if chosen.
#'
#' On networks whose factor would fill in (those the sparse engine solves
#' by conjugate gradients), \eqn{\log|A|} is estimated by stochastic Lanczos
#' quadrature (50 Rademacher probes of a fixed seed, \code{df_seed}, the
#' same at every candidate so that the estimated criterion is smooth in
#' lambda; 60 Lanczos steps) and the solves are conjugate gradients; the
#' standard error of the criterion's estimate, over the probes, is the
#' attribute \code{"se"} of \code{fit$criterion}. GCV there uses the probe
#' estimate of the degrees of freedom.
#'
#' @name lomvara-smoothing
#' @examples
#' fit <- lomvara(y ~ x1 + x2, data = karate_sim, network = karate,
#'                node = "node", lambda = "REML")
#' fit$lambda
#' fit$criterion
NULL

smoothing_methods <- c("REML", "ML", "GCV")

# NULL, or the criterion named by a character `lambda`.
lambda_method <- function(lambda) {
  if (!is.character(lambda)) return(NULL)
  if (length(lambda) != 1L || is.na(lambda) || !lambda %in% smoothing_methods) {
    stop_arg("lambda", "must be numeric or one of \"REML\", \"ML\", \"GCV\".")
  }
  lambda
}

# What the criteria need of the penalty, fixed for the search: its null
# space (the covariates and the free level of every connected part without a
# ridge), the constraint of the ML random effects, and the lambda-free part
# of log |S_lambda|_+.
penalty_structure <- function(setup) {
  prob <- setup$prob
  comp <- prob$comp[setup$kept]
  cid <- match(comp, unique(comp))
  ncomp <- max(cid)
  ridged <- tabulate(cid[setup$r_pen > 0], ncomp) > 0
  free <- which(!ridged)
  # log pdet L_c = log n_c + log det(L_c without one node), for the free parts
  drop <- match(free, cid)
  on_free <- which(cid %in% free)
  rest <- setdiff(on_free, drop)
  const <- sum(log(tabulate(cid, ncomp)[free]))
  if (length(rest) && !any(ridged) && setup$solver == "cholesky") {
    # det(L + sum_k c_k e_k e_k') over one node k of every part is the product
    # of the parts' det(L_c without node k) times the c_k (each part's L is
    # singular, and the determinant lemma leaves c_k times its cofactor): one
    # numeric factorisation on the factor the search uses
    cvec <- Matrix::diag(setup$Lk)[drop]
    cvec[!(cvec > 0)] <- 1
    d <- numeric(setup$m)
    d[drop] <- cvec
    const <- const + factor_at(setup, 1, d)$logdet - sum(log(cvec))
  } else if (length(rest)) {
    Lr <- methods::as(setup$Lk[rest, rest, drop = FALSE], "symmetricMatrix")
    const <- const + 2 * as.numeric(Matrix::determinant(Matrix::Cholesky(Lr, perm = TRUE),
                                                        logarithm = TRUE)$modulus)
  }
  counts <- tabulate(setup$nk[prob$resp$weights > 0], setup$m)
  Cm <- matrix(0, setup$m, length(free))
  for (j in seq_along(free)) {
    on <- cid == free[j]
    Cm[on, j] <- counts[on]
  }
  list(rank_free = length(on_free) - length(free), const = const,
       ridged_nodes = which(cid %in% which(ridged)), Cm = Cm,
       Mp = prob$p + length(free))
}

# log |S_lambda|_+: (rank of the free parts) log lambda + their constant,
# plus log |lambda L + R| of the parts with a ridge.
log_pdet_penalty <- function(setup, ps, lambda) {
  out <- ps$rank_free * log(lambda) + ps$const
  if (length(ps$ridged_nodes)) {
    j <- ps$ridged_nodes
    Sr <- lambda * setup$Lk[j, j, drop = FALSE] + Matrix::Diagonal(x = setup$r_pen[j])
    ch <- Matrix::Cholesky(methods::as(Sr, "symmetricMatrix"), perm = TRUE)
    out <- out + 2 * as.numeric(Matrix::determinant(ch, logarithm = TRUE)$modulus)
  }
  out
}

# The penalised fit at lambda by Newton steps from theta (alpha of the
# system's nodes, then beta), each step halved while the penalised
# log-likelihood falls. Returns the system at the fit and theta.
newton_fit <- function(setup, lambda, theta, control) {
  prob <- setup$prob
  fam <- setup$fam
  m <- setup$m
  p <- prob$p
  eta_of <- function(th) th[setup$nk] + drop(prob$X %*% th[m + seq_len(p)]) + prob$offset
  objective <- function(th, st, La = as.numeric(setup$Lk %*% th[seq_len(m)])) {
    a <- th[seq_len(m)]
    st$loglik - 0.5 * (lambda * sum(a * La) + sum(setup$r_eng * a^2))
  }
  eta <- eta_of(theta)
  iters <- if (fam$iterative) control$max_iter else 1L
  for (it in seq_len(iters)) {
    sys <- inference_at(setup, lambda, eta)
    st <- sys$state
    a <- theta[seq_len(m)]
    La <- as.numeric(setup$Lk %*% a)
    ga <- node_sums(setup, st$gradient) - lambda * La - setup$r_eng * a
    gb <- if (p) drop(crossprod(prob$X, st$gradient)) else numeric()
    step <- solve_H(sys, ga, gb)
    step <- c(step$a, step$b)
    q0 <- objective(theta, st, La)
    t <- 1
    repeat {
      cand <- theta + t * step
      eta_c <- eta_of(cand)
      st_c <- fam$state(eta_c, prob$resp)
      if (is.finite(st_c$loglik) && objective(cand, st_c) >= q0 - 1e-10 * abs(q0)) break
      t <- t / 2
      if (t < 1e-10) stop("the Newton steps of the smoothing-parameter search stalled at lambda = ",
                          signif(lambda, 4), ".", call. = FALSE)
    }
    theta <- cand
    eta <- eta_c
    done <- max(abs(t * step)) <= control$tol * (1 + max(abs(theta)))
    if (done || !fam$iterative) break
  }
  if (fam$iterative && !done) {
    stop("the Newton steps of the smoothing-parameter search did not converge at lambda = ",
         signif(lambda, 4), " in ", control$max_iter, " steps.", call. = FALSE)
  }
  # the factor is that of the last step's start, which the converged step
  # does not move (gaussian: H does not depend on the fit)
  sys$eta <- eta
  sys$state <- st_c
  list(sys = sys, theta = theta)
}

# The criterion of `method` at a fitted system. With `magnitude`, the value
# carries the sum of the absolute values of its terms as the attribute
# "magnitude", the scale of its rounding error.
smoothing_criterion <- function(method, sys, theta, setup, ps, magnitude = FALSE) {
  prob <- setup$prob
  fam <- prob$fam
  lambda <- sys$lambda
  m <- setup$m
  a <- theta[seq_len(m)]
  w <- prob$resp$weights
  n <- sum(w > 0)
  pen <- lambda * sum(a * as.numeric(setup$Lk %*% a)) + sum(setup$r_pen * a^2)
  Dp <- -2 * sys$state$loglik + pen
  scaled <- isTRUE(fam$scale_estimated)
  if (method == "GCV") {
    edf <- inference_edf(sys)
    dev <- fam$deviance(sys$eta, prob$resp)
    value <- if (scaled) n * dev / (n - edf)^2 else dev / n + 2 * edf / n - 1
    # the deviance at the fit moves to first order with the solve's rounding
    # (unlike the penalised deviance of REML and ML, which is stationary
    # there): about ten times the log-determinant's relative rounding,
    # measured on grids (5e-12 of the score at 1e5 nodes)
    if (magnitude) attr(value, "magnitude") <- 10 * (abs(value) + if (scaled) 0 else 1)
    return(value)
  }
  ldS <- log_pdet_penalty(setup, ps, lambda)
  se <- 0
  if (is.na(sys$logdetA)) {
    est <- sparse_system_call(sys$A, NULL, setup$control, probes = slq_probes)
    sys$logdetA <- est$logdet
    se <- est$logdet_se / 2
  }
  if (method == "REML") {
    ldH <- sys$logdetA + sys$logdetS
    nn <- n - ps$Mp
  } else {
    ldH <- log_det_constrained(sys, setup, ps$Cm)
    nn <- n
  }
  terms <- if (scaled) {
    c(nn / 2 * (log(2 * pi * Dp / nn) + 1), ldH / 2, -ldS / 2, -sum(log(w[w > 0])) / 2)
  } else {
    c(Dp / 2, ldH / 2, -ldS / 2, if (method == "REML") -ps$Mp / 2 * log(2 * pi) else 0)
  }
  value <- if (scaled) {
    nn / 2 * (log(2 * pi * Dp / nn) + 1) + (ldH - ldS) / 2 - sum(log(w[w > 0])) / 2
  } else {
    Dp / 2 + (ldH - ldS) / 2 - if (method == "REML") ps$Mp / 2 * log(2 * pi) else 0
  }
  if (magnitude) attr(value, "magnitude") <- sum(abs(terms))
  if (se > 0) attr(value, "se") <- se
  value
}

# log |Q' A0 Q|, Q an orthonormal basis of the intercepts with C' a = 0
# (C = Cm, the counts of each free part) and A0 the intercept block of H
# without the unit anchor that the system carries where the likelihood does
# not see the common level (the anchor is no part of the model). For any
# positive definite A', log |Q'A'Q| = log |A'| + log |C'A'^-1 C| - log |C'C|;
# A' = A0 + CC' has Q'A'Q = Q'A0Q and is positive definite, since C' is not
# zero on the level. It is A plus U G U', U = [C, the anchors' unit vectors
# scaled by the root of their ridge], G = diag(1, .., -1, ..): its log
# determinant and C'A'^-1 C follow from A's by the determinant lemma and
# Woodbury's identity, with solves of A only.
log_det_constrained <- function(sys, setup, C) {
  ldCC <- as.numeric(determinant(crossprod(C))$modulus)
  anchor <- which(setup$r_eng != setup$r_pen)
  if (!length(anchor)) {
    return(sys$logdetA + as.numeric(determinant(crossprod(C, sys$solveA(C)))$modulus) - ldCC)
  }
  E <- matrix(0, setup$m, length(anchor))
  E[cbind(anchor, seq_along(anchor))] <- sqrt(setup$r_eng[anchor] - setup$r_pen[anchor])
  U <- cbind(C, E)
  g <- c(rep(1, ncol(C)), rep(-1, length(anchor)))
  AiU <- sys$solveA(U)
  UAU <- crossprod(U, AiU)
  UAU <- (UAU + t(UAU)) / 2
  lemma <- determinant(diag(length(g)) + g * UAU)
  if (lemma$sign <= 0) stop("the constrained intercept block is not positive definite.", call. = FALSE)
  K <- diag(1 / g, length(g)) + UAU
  c_idx <- seq_len(ncol(C))
  CAC <- UAU[c_idx, c_idx, drop = FALSE] -
    UAU[c_idx, , drop = FALSE] %*% solve(K, UAU[, c_idx, drop = FALSE])
  sys$logdetA + as.numeric(lemma$modulus) + as.numeric(determinant(CAC)$modulus) - ldCC
}

# The lambda minimising the criterion (see ?lomvara-smoothing), with its
# value and the number of candidates fitted.
choose_lambda <- function(method, prob, control) {
  fam <- prob$fam
  setup <- inference_setup(prob, control)
  if (setup$operator) {
    stop_arg("lambda", "= \"", method, "\" needs the dense Hessian of the ", fam$name,
             " likelihood, formed up to dense_hessian_max = ",
             control$dense_hessian_max %||% dense_inference_max, " intercepts and covariates; ",
             "this fit has ", setup$m + prob$p, ". Give lambda values instead (or raise ",
             "lomvara_control(dense_hessian_max), at the dense Hessian's memory and time).")
  }
  ps <- penalty_structure(setup)
  dbar <- mean(Matrix::diag(prob$laplacian)[prob$observed])
  if (!is.finite(dbar) || dbar <= 0) dbar <- 1
  lmax <- 100 * fam$curvature(prob$resp) / dbar
  fitted <- list()
  evaluate <- function(loglam) {
    key <- sprintf("%.12g", loglam)
    if (!is.null(fitted[[key]])) return(fitted[[key]]$value)
    start <- if (length(fitted)) {
      ll <- vapply(fitted, `[[`, 0, "loglam")
      fitted[[which.min(abs(ll - loglam))]]$theta
    } else numeric(setup$m + prob$p)
    f <- newton_fit(setup, exp(loglam), start, control)
    value <- smoothing_criterion(method, f$sys, f$theta, setup, ps, magnitude = TRUE)
    size <- attr(value, "magnitude")
    attr(value, "magnitude") <- NULL
    if (!is.finite(value)) value <- Inf
    fitted[[key]] <<- list(loglam = loglam, theta = f$theta, value = value, magnitude = size)
    value
  }
  # the rounding level of the criterion near loglam: its terms' magnitude
  # there times 1e-17 m. The log-determinant from a factor of m pivots
  # carries a rounding error that grows about as m times its size (measured
  # on grids: a standard deviation of 1.6e-15 of it at 400 nodes, 4e-14 at
  # 1e4, 5.5e-13 at 1e5), about half this level.
  resolution <- function(loglam) {
    hit <- fitted[[sprintf("%.12g", loglam)]]
    if (is.null(hit) || !is.finite(hit$magnitude)) 0 else 1e-17 * setup$m * hit$magnitude
  }
  step <- 1.5 * log(10)
  grid <- log(lmax) - step * 0:2
  vals <- vapply(grid, evaluate, 0)
  # a bracket counts when its middle is lower than both ends by more than
  # rounding: a criterion that only levels off towards one end (flat to 1e-7
  # over three decades) has no optimum that the data determine
  lower_by <- function(v) v[2L] < min(v[1L], v[3L]) - 1e-7 * (1 + abs(v[2L]))
  # move towards the lower end; where the ends are level to rounding keep
  # the direction taken, so that noise on a flat stretch cannot turn it
  dir <- NULL
  for (i in seq_len(20L)) {
    if (lower_by(vals)) break
    if (is.null(dir) || abs(vals[1L] - vals[3L]) > 1e-7 * (1 + abs(vals[2L]))) {
      dir <- if (vals[1L] <= vals[3L]) "large" else "small"
    }
    if (dir == "large") {
      if (grid[1L] >= log(lmax) + 6 * step) no_interior(method, "large", exp(grid[1L]))
      grid <- c(grid[1L] + step, grid[1:2])
      vals <- c(evaluate(grid[1L]), vals[1:2])
    } else {
      if (grid[3L] <= log(lmax) - 8 * step) no_interior(method, "small", exp(grid[3L]))
      grid <- c(grid[2:3], grid[3L] - step)
      vals <- c(vals[2:3], evaluate(grid[3L]))
    }
  }
  if (!lower_by(vals)) no_interior(method, dir, exp(if (dir == "large") grid[1L] else grid[3L]))
  best <- bracketed_minimum(evaluate, grid[3:1], vals[3:1], tol = 1e-7, resolution = resolution)
  list(lambda = exp(best), value = evaluate(best), evaluations = length(fitted))
}

# Brent's safeguarded parabolic search for the minimum of f within the
# bracket x[1] < x[2] < x[3] (f[2] below both ends), started from the three
# points already evaluated: its first step is the vertex of their parabola,
# and later steps fall back to golden sections wherever the parabolic step
# is not safe. It stops when the remaining interval is within tol of its
# best point (tol as stats::optimize takes it: the search's own tolerance is
# sqrt(.Machine$double.eps) |x| + tol / 3), or once the values of the best
# three points differ by no more than resolution(best), the rounding level
# of f there (0: never).
bracketed_minimum <- function(f, x, fx, tol, resolution = function(x) 0) {
  fx <- as.numeric(fx)
  golden <- (3 - sqrt(5)) / 2
  eps <- sqrt(.Machine$double.eps)
  a <- x[1L]
  b <- x[3L]
  # x: best so far, w: second best, v: the previous w
  ends <- if (fx[1L] <= fx[3L]) c(1L, 3L) else c(3L, 1L)
  xb <- x[2L]
  fb <- fx[2L]
  w <- x[ends[1L]]
  fw <- fx[ends[1L]]
  v <- x[ends[2L]]
  fv <- fx[ends[2L]]
  # the step before last as if the bracket had been the previous step, so
  # that the first two steps may both be parabolic
  d <- e <- b - a
  repeat {
    m <- (a + b) / 2
    tol1 <- eps * abs(xb) + tol / 3
    tol2 <- 2 * tol1
    if (abs(xb - m) <= tol2 - (b - a) / 2) break
    parabolic <- FALSE
    if (abs(e) > tol1) {
      r <- (xb - w) * (fb - fv)
      q <- (xb - v) * (fb - fw)
      p <- (xb - v) * q - (xb - w) * r
      q <- 2 * (q - r)
      if (q > 0) p <- -p else q <- -q
      r <- e
      e <- d
      if (abs(p) < abs(q * r / 2) && p > q * (a - xb) && p < q * (b - xb)) {
        d <- p / q
        u <- xb + d
        if (u - a < tol2 || b - u < tol2) d <- if (xb < m) tol1 else -tol1
        parabolic <- TRUE
      }
    }
    if (!parabolic) {
      e <- if (xb < m) b - xb else a - xb
      d <- golden * e
    }
    u <- xb + if (abs(d) >= tol1) d else if (d > 0) tol1 else -tol1
    fu <- as.numeric(f(u))
    if (fu <= fb) {
      if (u < xb) b <- xb else a <- xb
      v <- w
      fv <- fw
      w <- xb
      fw <- fb
      xb <- u
      fb <- fu
    } else {
      if (u < xb) a <- u else b <- u
      if (fu <= fw || w == xb) {
        v <- w
        fv <- fw
        w <- u
        fw <- fu
      } else if (fu <= fv || v == xb || v == w) {
        v <- u
        fv <- fu
      }
    }
    # the three best points level to within the criterion's rounding: its
    # values no longer order points this close, and the best of them is the
    # minimum as far as the criterion resolves it
    if (max(fw, fv) - fb <= resolution(xb)) break
  }
  xb
}

no_interior <- function(method, end, at) {
  stop_arg("lambda", "= \"", method, "\": the criterion keeps decreasing towards ",
           if (end == "large") "large" else "small", " lambda (checked to lambda = ",
           signif(at, 3), "), so it has no interior optimum",
           if (end == "large") " (the data favour equal intercepts on linked nodes)"
           else " (the data favour free intercepts)",
           "; give lambda values instead.")
}
