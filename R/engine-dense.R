# The dense engine: the compiled dense fits (one observation per node) on
# the observed nodes, with the unobserved nodes linked to data eliminated
# exactly: the penalty over the observed nodes is the Schur complement of the
# Laplacian, S = L_oo - L_oh L_hh^-1 L_ho (dense), and the hidden intercepts
# follow as M alpha_o with M = -L_hh^-1 L_ho. The lambda-free ridge r enters
# as the penalty S + diag(r) / lambda, since the core multiplies its penalty
# by lambda.

dense_engine <- list(
  name = "dense",

  available = function(prob, lambda) {
    fam <- prob$fam
    if (is.null(fam$dense)) return(paste0("the dense engine has no ", fam$name, " fit"))
    if (any(prob$count > 1L)) return("the dense engine takes at most one observation per node")
    ok <- fam$dense_ok(prob$resp, prob$offset)
    if (is.character(ok)) return(ok)
    if (!isTRUE(ok)) {
      return(paste0("the dense ", fam$name, " fit takes neither case weights, offsets, strata ",
                    "nor (start, stop] data"))
    }
    if (prob$nobs + prob$p > 65535L) return("the dense engine is limited to 65535 coefficients")
    if (any(lambda == 0) && any(prob$ridge_free$engine > 0)) {
      return("at lambda = 0 this fit needs a ridge, which the dense engine cannot apply")
    }
    NULL
  },

  path = function(prob, lambda, control, want_df) {
    fam <- prob$fam
    guard_dense_memory(prob$nobs, prob$p, fam$name)
    sch <- schur_penalty(prob)
    X <- prob$X
    n <- prob$nobs
    p <- prob$p
    r <- prob$ridge_path$engine[prob$node]
    rpen <- prob$ridge_path$penalty[prob$node]
    K <- length(lambda)
    alpha <- matrix(NA_real_, n, K)
    beta <- matrix(NA_real_, p, K)
    df <- rep(NA_real_, K)
    status <- integer(K)
    message <- character(K)
    theta <- c(start_intercepts(prob)[prob$node], numeric(p))
    for (k in seq_len(K)) {
      P <- if (lambda[k] > 0) sch$S + diag(r / lambda[k], n) else sch$S
      res <- quiet_core(dense_fit_one(fam, X, P, prob$resp, prob$offset, lambda[k], theta,
                                      control), control$verbose)
      if (!is.null(res$error) || !all(is.finite(res$value))) {
        status[k] <- 2L
        message[k] <- if (is.null(res$error)) "non-finite coefficients" else res$error
        next
      }
      th <- as.numeric(res$value)
      alpha[, k] <- th[seq_len(n)]
      beta[, k] <- th[n + seq_len(p)]
      theta <- th
      if (want_df) {
        eta <- th[seq_len(n)] + drop(X %*% beta[, k]) + prob$offset
        Ppen <- if (lambda[k] > 0) sch$S + diag(rpen / lambda[k], n) else sch$S
        df[k] <- effective_df(fam$hessian(eta, prob$resp), X, Ppen, lambda[k],
                              common_level = fam$common_level)
      }
    }
    # intercepts of every network node, from those of the observations
    full <- matrix(NA_real_, prob$N, K, dimnames = list(prob$nodes, NULL))
    full[prob$node, ] <- alpha
    if (length(prob$hidden)) full[prob$hidden, ] <- sch$M %*% alpha
    if (length(prob$orphan)) full[prob$orphan, ] <- rep(colMeans(alpha), each = length(prob$orphan))
    list(alpha = full, beta = beta, df = df, df_probes = ifelse(is.na(df), NA_integer_, 0L),
         status = status, message = message)
  }
)

# One dense fit at one lambda from theta; the Cox core is driven in bursts.
dense_fit_one <- function(fam, X, P, resp, offset, lambda, theta, control) {
  if (!isTRUE(fam$dense_bursts)) {
    return(fam$dense(X, P, resp, offset, lambda, matrix(theta, ncol = 1L), control))
  }
  n <- nrow(X)
  p <- ncol(X)
  burst <- control
  burst$max_iter <- 5L
  step <- function(th) as.numeric(fam$dense(X, P, resp, offset, lambda, matrix(th, ncol = 1L), burst))
  eta_of <- function(th) drop(th[seq_len(n)] + X %*% th[n + seq_len(p)])
  objective <- function(th) {
    a <- th[seq_len(n)]
    fam$state(eta_of(th), resp)$loglik - lambda / 2 * sum(a * (P %*% a))
  }
  score <- function(th) {
    a <- th[seq_len(n)]
    g <- fam$state(eta_of(th), resp)$gradient
    max(abs(g - lambda * drop(P %*% a)), if (p) abs(crossprod(X, g)) / (1 + colSums(abs(X))) else 0)
  }
  extrapolated_fixed_point(step, objective, score, theta, control)
}

# The Schur complement of the Laplacian over the observed nodes (in
# observation order), and the map M from their intercepts to the hidden ones'.
schur_penalty <- function(prob) {
  L <- prob$laplacian
  obs <- prob$node
  Loo <- as.matrix(sub_laplacian(L, obs))
  if (!length(prob$hidden)) return(list(S = unname(Loo), M = matrix(0, 0L, length(obs))))
  h <- prob$hidden
  M <- as.matrix(Matrix::solve(sub_laplacian(L, h), -as.matrix(laplacian_blocks(L, h, obs))))
  S <- Loo + as.matrix(laplacian_blocks(L, obs, h) %*% M)
  list(S = unname((S + t(S)) / 2), M = M)
}

# Trace of the hat matrix of a penalised fit with the dense Hessian H in eta,
# design [I | X] and penalty lambda P on the intercepts. With `common_level`
# the likelihood does not see the common level of the intercepts (H 1 = 0):
# that direction is given unit curvature in the system only, where it adds
# nothing to the trace, so that the trace counts what the data identify.
effective_df <- function(H, X, P, lambda, common_level = FALSE) {
  n <- nrow(H)
  p <- ncol(X)
  D <- cbind(diag(n), X)
  HD <- crossprod(D, H %*% D)
  pen <- matrix(0, n + p, n + p)
  pen[seq_len(n), seq_len(n)] <- lambda * P + if (common_level) 1 / n else 0
  tryCatch(sum(diag(solve(HD + pen, HD))), error = function(e) NA_real_)
}

# Runs a compiled dense fit with its console output held back: the linear-
# algebra library announces a failing solve on the console, and the R layer
# reports the failure itself. What a successful fit printed is shown when
# asked for (verbose).
quiet_core <- function(expr, verbose) {
  err <- NULL
  out <- utils::capture.output(
    value <- tryCatch(expr, error = function(e) { err <<- conditionMessage(e); NULL })
  )
  if (is.null(err) && isTRUE(verbose) && length(out)) cat(out, sep = "\n")
  list(value = value, error = err)
}
