# What is checked and reported of a fitted path, whatever the engine: the
# linear predictors, deviances, the penalised score equations at the
# returned coefficients, runaway coefficients, and the warnings that name
# what went wrong.

# Linear predictors of the observations, one column per lambda.
linear_predictors <- function(prob, alpha, beta) {
  # in one pass, without the copies of a row subset and of the products
  .Call(lomvara_linear_predictors, double_matrix(alpha), prob$node, double_matrix(prob$X),
        double_matrix(beta), as.double(prob$offset))
}

# Column k of a matrix as a plain vector: without the row names, which
# M[, k] would copy (and, for numbered nodes, write out) for every row.
matrix_column <- function(M, k) {
  n <- nrow(M)
  # a vector subset by a compact range: no attributes are copied
  from <- (k - 1) * n + 1
  M[if (from + n <= .Machine$integer.max) seq.int(as.integer(from), length.out = n)
    else seq(from, length.out = n)]
}

# Per lambda: deviance, log-likelihood, the largest scaled penalised score
# and whether the fit converged. `status` is the engines' (see engine.R).
path_diagnostics <- function(prob, path, lambda, control) {
  fam <- prob$fam
  K <- length(lambda)
  eta <- linear_predictors(prob, path$alpha, path$beta)
  L <- prob$laplacian
  # the score is scaled by the size of the gradient at the offset alone
  size <- 1 + max(abs(fam$state(prob$offset, prob$resp)$gradient))
  cols <- column_summaries(prob$X)
  xs <- 1 + cols$abs_sum
  # what does not change with lambda, computed once for the path
  node_sum <- node_summer(prob$node, prob$N, prob$one_per_node)
  spread <- cols$spread
  score <- dev <- rep(NA_real_, K)
  boundary <- logical(K)
  runaway <- vector("list", K)
  for (k in seq_len(K)) {
    if (path$status[k] == 2L) next
    eta_k <- eta[, k]
    st <- fam$state(eta_k, prob$resp)
    a <- matrix_column(path$alpha, k)
    r <- if (lambda[k] > 0) prob$ridge_path$engine else prob$ridge_free$engine
    g_node <- node_sum(st$gradient)
    La <- laplacian_times(L, a)
    s_alpha <- g_node - lambda[k] * La - r * a
    s_alpha[prob$orphan] <- 0
    if (lambda[k] == 0) s_alpha[prob$hidden] <- 0
    s_beta <- if (prob$p) abs(crossprod(prob$X, st$gradient)) / xs else 0
    score[k] <- max(abs(s_alpha), s_beta) / size
    # a family whose state carries its deviance spares another pass
    dev[k] <- st$deviance %||% fam$deviance(eta_k, prob$resp)
    rm(eta_k)
    boundary[k] <- isTRUE(fam$at_boundary(st$mu, prob$resp))
    runaway[[k]] <- runaway_coefficients(prob, a, path$beta[, k], lambda[k], r, La, st$loglik,
                                         spread)
  }
  nulldev <- fam$null_deviance(prob$resp, prob$offset)
  monotone <- path$status == 3L | lengths(runaway) > 0L
  converged <- path$status %in% c(0L, 1L) & is.finite(score) & score <= control$score_tol &
    !monotone & !boundary
  list(linear.predictors = eta, deviance = dev, nulldev = nulldev,
       dev.ratio = if (nulldev > 0) 1 - dev / nulldev else rep(0, K),
       score = score, converged = converged, runaway = runaway)
}

# Sums of per-observation values within their nodes, as a function of the
# values; whether any node holds two observations is found once.
node_summer <- function(node, N, single = !anyDuplicated(node)) {
  if (!isTRUE(single)) return(function(w) tabulate_weighted(node, w, N))
  function(w) {
    out <- numeric(N)
    out[node] <- w
    out
  }
}

# Largest distance of each covariate from its mean: the scale on which a
# coefficient moves the linear predictor.
covariate_spread <- function(X) column_summaries(X)$spread

# Per column of X: the sum of absolute values and covariate_spread(), in
# one pass without copies.
column_summaries <- function(X) {
  if (!ncol(X)) return(list(abs_sum = numeric(), spread = numeric()))
  .Call(lomvara_column_summaries, double_matrix(X))
}

# Coefficients running off to infinity while the penalised likelihood still
# improves (monotone likelihood, as when an event sits at the largest value
# of a covariate and the earliest time): a coefficient that is large on the
# scale of the linear predictor, and whose increase by a tenth does not lower
# the penalised log-likelihood. Returns their names.
# `La` is L alpha and `loglik` the log-likelihood at (alpha, beta): moving
# one intercept by delta changes alpha' L alpha by 2 delta (L alpha)_v +
# delta^2 L_vv, so no trial needs another product with L. `spread` is
# covariate_spread(prob$X).
runaway_coefficients <- function(prob, alpha, beta, lambda, ridge, La, loglik,
                                 spread = covariate_spread(prob$X)) {
  fam <- prob$fam
  out <- character()
  # a closed-form fit has a finite minimum: nothing can run off
  if (!fam$iterative) return(out)
  if (!all(is.finite(alpha)) || !all(is.finite(beta))) return(out)
  large <- if (prob$p) which(abs(beta) * spread > 10) else integer()
  obs <- prob$observed
  centre <- stats::median(alpha[obs])
  far <- obs[abs(alpha[obs] - centre) > 15]
  # the likelihood is evaluated only when some coefficient is large
  if (!length(large) && !length(far)) return(out)
  eta0 <- alpha[prob$node] + drop(prob$X %*% beta) + prob$offset
  quad <- sum(alpha * La)
  penalised <- function(ll, quad, a) ll - lambda / 2 * quad - sum(ridge * a^2) / 2
  base <- penalised(loglik, quad, alpha)
  tol <- 1e-9 * max(1, abs(base))
  for (j in large) {
    eta <- eta0 + 0.1 * beta[j] * prob$X[, j]
    if (penalised(fam$state(eta, prob$resp)$loglik, quad, alpha) >= base - tol) {
      out <- c(out, colnames(prob$X)[j] %||% paste0("x", j))
    }
  }
  far <- utils::head(far[order(-abs(alpha[far] - centre))], 20L)
  Ldiag <- if (length(far)) Matrix::diag(prob$laplacian, names = FALSE)
  for (v in far) {
    delta <- 0.1 * (alpha[v] - centre)
    a <- alpha
    a[v] <- a[v] + delta
    eta <- eta0 + delta * (prob$node == v)
    q <- quad + 2 * delta * La[v] + delta^2 * Ldiag[v]
    if (penalised(fam$state(eta, prob$resp)$loglik, q, a) >= base - tol) {
      out <- c(out, paste0("(Intercept):", prob$nodes[v]))
    }
  }
  out
}

# The default grid: nlambda values, log-spaced from its top down to
# ratio * lambda_max, with lambda_max = 100 c / dbar (dbar the mean weighted
# degree of the observed nodes, c the family's mean curvature per
# observation at the common-intercept fit). The top starts at lambda_max and
# is raised until the spread of the observed nodes' intercepts there (max -
# min) is at most 1e-3 of their spread at the bottom, so that the path
# reaches the flat end where linked intercepts are equal: the spread falls
# as 1 / lambda at large lambda, which gives the next trial top; a few
# single fits decide it. The top is at most 1000 lambda_max. The latest trial
# fit at the top (its alpha and beta) comes with the grid as its attribute
# "start" (NULL when there was none).
lambda_grid <- function(prob, nlambda, ratio, eng, control) {
  dbar <- mean(Matrix::diag(prob$laplacian)[prob$observed])
  if (!is.finite(dbar) || dbar <= 0) dbar <- 1
  lmax <- 100 * prob$fam$curvature(prob$resp) / dbar
  bottom <- lmax * ratio
  top <- lmax
  if (nlambda > 1L) {
    # the spread at the trial lambda l; the trial tops after the first start
    # from the fit at the previous one, nearer than a start from the data
    spread <- function(l, prob) {
      f <- tryCatch(fit_engine_path(eng, prob, l, control, want_df = FALSE),
                    error = function(e) NULL)
      if (is.null(f) || f$status == 2L) return(NA_real_)
      structure(diff(range(f$alpha[prob$observed, 1L])),
                start = list(alpha = f$alpha[, 1L], beta = f$beta[, 1L]))
    }
    s_bottom <- spread(bottom, prob)
    trial <- prob
    for (i in seq_len(4L)) {
      s_top <- spread(top, trial)
      if (!is.null(attr(s_top, "start"))) trial$start <- attr(s_top, "start")
      if (!is.finite(s_top) || !is.finite(s_bottom) || s_top <= 1e-3 * s_bottom) break
      # at most 1000 lambda_max: far beyond, the rounding of lambda L alpha
      # alone exceeds the score test and every fit there would be reported
      # as not converged
      top <- min(top * 1.1 * s_top / (1e-3 * s_bottom), 1e3 * lmax)
      if (top == 1e3 * lmax) break
    }
  }
  if (nlambda == 1L) return(lmax)
  # the latest trial fit, at or just below the top, starts the path there
  structure(exp(seq(log(top), log(bottom), length.out = nlambda)), start = trial$start)
}

# Warnings about the fitted path, each naming what it is about.
warn_path <- function(prob, lambda, path, diag, where = "") {
  fam <- prob$fam
  failed <- path$status == 2L
  if (any(failed)) {
    for (msg in unique(path$message[failed])) {
      at <- lambda[failed & path$message == msg]
      warning("the ", fam$name, " fit failed", where, " at lambda = ", lambda_list(at),
              " (coefficients NA): ", explain_failure(msg, prob), call. = FALSE)
    }
  }
  mono <- !failed & (path$status == 3L | lengths(diag$runaway) > 0L)
  if (any(mono)) {
    who <- unique(unlist(diag$runaway[mono]))
    warning("the ", fam$name, " likelihood keeps increasing as ",
            if (length(who)) paste0("the coefficients of ", paste(utils::head(who, 10L), collapse = ", "),
                                    if (length(who) > 10L) ", ...", " grow") else "coefficients grow",
            where, " at lambda = ", lambda_list(lambda[mono]),
            " (monotone likelihood: their estimates are infinite); the fit did not converge.",
            call. = FALSE)
  }
  bad <- !failed & !mono & !diag$converged
  if (any(bad)) {
    advice <- if (fam$iterative) {
      "try a larger control$max_iter, larger lambda or ridge > 0."
    } else {
      "the penalised system is too ill-conditioned at that lambda for an accurate solve."
    }
    warning("the ", fam$name, " fit did not converge", where, " at lambda = ",
            lambda_list(lambda[bad]), " (see `converged`); ", advice, call. = FALSE)
  }
  invisible()
}

lambda_list <- function(x) {
  x <- signif(x, 4)
  paste0(paste(utils::head(x, 10L), collapse = ", "), if (length(x) > 10L) ", ...")
}

# A core failure in words a user can act on, the same whichever engine ran.
explain_failure <- function(msg, prob) {
  if (grepl("singular|solution not found|not positive definite", msg)) {
    return(paste0("the penalised system is numerically singular at this lambda (for example an ",
                  "extreme lambda or edge weights, or intercepts that the penalty and the data ",
                  "leave free)."))
  }
  if (grepl("covariates cannot be separated", msg)) {
    return("the covariates cannot be separated from the node intercepts at this lambda.")
  }
  msg
}

# The intercepts' unidentified levels when ridge = 0, named.
warn_unidentified <- function(prob) {
  if (prob$ridge > 0 || !length(prob$ridge_path$unidentified)) return(invisible())
  nm <- prob$nodes[prob$ridge_path$unidentified]
  warning("with ridge = 0 the levels of some parts of the network are not identified by the ",
          prob$fam$name, " responses and their intercepts may diverge: nodes ",
          paste(utils::head(nm, 10L), collapse = ", "), if (length(nm) > 10L) ", ...",
          "; use ridge > 0.", call. = FALSE)
}

# Covariates that the node intercepts (or one another) make unidentifiable:
# after removing each group's mean (groups: the connected parts of the
# network, or at lambda = 0 the nodes, whose levels the penalty leaves free)
# a covariate that vanishes or depends on the others is aliased. Returns the
# names of aliased covariates, in order.
aliased_covariates <- function(X, group, weights) {
  if (!ncol(X)) return(character())
  if (covariates_well_conditioned(X, group, weights)) return(character())
  ok <- weights > 0
  if (!all(ok)) {
    X <- X[ok, , drop = FALSE]
    group <- group[ok]
  }
  # each column less its group means (one group, a connected network, needs
  # no grouping) and scaled, one column at a time
  one <- all(group == group[1L])
  if (!one) {
    g <- match(group, unique(group))
    size <- tabulate(g)
  }
  R <- X
  for (j in seq_len(ncol(X))) {
    x <- X[, j]
    centre <- if (one) mean(x) else (rowsum(x, g, reorder = FALSE)[, 1L] / size)[g]
    r <- x - centre
    # what is left of a covariate constant within groups is the rounding of
    # the group means, which the QR (relative to each column's own size)
    # would take for a column of full rank
    if (sqrt(sum(r^2)) <= 1e-9 * sqrt(sum(x^2))) r[] <- 0
    R[, j] <- r / max(abs(x), 1)
  }
  q <- qr(R, tol = 1e-9)
  if (q$rank == ncol(X)) return(character())
  colnames(X)[q$pivot[seq.int(q$rank + 1L, ncol(X))]]
}

# Whether the centred, scaled covariates of aliased_covariates() are plainly
# of full rank, judged in one pass from their p x p Gram matrix without
# forming them: a condition number below 1e4 (eigenvalue ratio above 1e-8)
# puts every column's distance from the span of the others above 1e-4 of its
# length, far from the QR's tolerance (1e-9), and the Gram matrix of so
# well-conditioned columns is accurate in double precision. Anything else
# goes to the QR.
covariates_well_conditioned <- function(X, group, weights) {
  if (!is.double(X)) return(FALSE)
  one <- all_equal_values(group)
  g <- if (!one) match(group, unique(group))
  gs <- .Call(lomvara_centred_gram, X, g, as.double(weights))
  s <- 1 / pmax(gs$scale, 1)
  G <- gs$gram * outer(s, s)
  if (!all(is.finite(G)) || any(diag(G) <= 0)) return(FALSE)
  e <- eigen(G, symmetric = TRUE, only.values = TRUE)$values
  e[length(e)] > 1e-8 * e[1L]
}

# Whether all elements of a vector are equal, without a logical vector of
# comparisons.
all_equal_values <- function(x) {
  if (is.numeric(x)) return(min(x) == max(x))
  all(x == x[1L])
}
