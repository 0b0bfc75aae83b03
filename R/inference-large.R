# Uncertainty of fits whose likelihood has a dense Hessian W in eta (Cox)
# on problems too large to form the dense penalised Hessian H (see
# R/inference.R). H is used only through its products with vectors: with
# D = [Z | X] and P the penalty on the intercepts (the unit anchor of the
# common level included),
#   H v = D' W D v + blockdiag(P, 0) v,
# W v the family's exact product in O(n log n). H is solved by conjugate
# gradients preconditioned with its diagonal part
#   Hd = D' diag(W) D + blockdiag(P, 0),
# which the families with a diagonal W factorise (or solve by conjugate
# gradients where a factor would fill in). The intercepts' common level u
# (one on every node of the system) is the direction that the likelihood
# does not see (H u = P u, the anchor's tiny curvature): the solves take it
# out of the residual at the start, with H u from one product, and out of
# every preconditioned residual (deflation), which keeps that eigenvalue out
# of the iteration.
#
# What is reported of the intercepts is centred over the observed nodes,
# G = C H^-1 C', C = I - u c' on the intercepts (c the centring weights):
#   covariates: G_bb = (H^-1)_bb, which p solves give;
#   intercept sds: diag(G)_aa = diag(Gd)_aa + diag(G - Gd)_aa, the first from
#     the selected inverse of Hd's factor (Gd = C Hd^-1 C'), the second, small
#     and smooth, estimated from Rademacher probes of a fixed seed;
#   degrees of freedom tr(H^-1 D'WD) = tr(G D'WD) (D'WD u = 0), estimated as
#     the exact trace of Hd's hat matrix tr(Hd^-1 D'diag(W)D) plus a probe
#     estimate of the difference.

# Probes of the differences from the diagonal part's exact values: the
# differences are small and smooth, so that 30 probes leave a relative error
# of the intercepts' sds near 1e-3 on grids (bench/inference.R).
correction_probes <- 30

# The operator pieces of H at (lambda, eta): the diagonal system (as
# inference_at() builds it for a diagonal W), products with H, its solves.
operator_inference_at <- function(setup, lambda, eta) {
  prob <- setup$prob
  sysd <- inference_at(setup, lambda, eta)
  m <- setup$m
  p <- prob$p
  nk <- setup$nk
  X <- prob$X
  P <- lambda * setup$Lk + Matrix::Diagonal(x = setup$r_eng)
  rows <- sort(unique(nk))
  # D'M for an n x k matrix M: node rows (zero for nodes without data), then X'M
  crossD <- function(M) {
    out <- matrix(0, m + p, ncol(M))
    out[rows, ] <- rowsum(M, nk, reorder = TRUE)
    if (p) out[m + seq_len(p), ] <- crossprod(X, M)
    out
  }
  Dtimes <- function(V) {
    out <- V[nk, , drop = FALSE]
    if (p) out <- out + X %*% V[m + seq_len(p), , drop = FALSE]
    out
  }
  penalty_times <- function(V) {
    out <- matrix(0, m + p, ncol(V))
    out[seq_len(m), ] <- as.matrix(P %*% V[seq_len(m), , drop = FALSE])
    out
  }
  # D'WD V, W the exact Hessian in eta
  y_engine <- setup$fam$engine_y(prob$resp)
  data_times <- function(V) crossD(setup$fam$hessian_times(eta, y_engine, prob$resp, Dtimes(V)))
  H_times <- function(V) data_times(V) + penalty_times(V)
  # D' diag(W) D V
  data_diag_times <- function(V) crossD(sysd$state$hess * Dtimes(V))
  Hd_solve <- function(R) {
    y <- sysd$solveA(R[seq_len(m), , drop = FALSE])
    if (!p) return(y)
    b <- sysd$Sinv %*% (R[m + seq_len(p), , drop = FALSE] - crossprod(sysd$B, y))
    rbind(y - sysd$E %*% b, b)
  }
  u <- c(rep(1, m), numeric(p))
  Hu <- drop(H_times(matrix(u)))
  uHu <- sum(u * Hu)
  ctrl <- setup$control
  tol <- ctrl$cg_tol %||% 1e-10
  max_iter <- ctrl$cg_max_iter %||% max(1000, 2 * (m + p))
  # H X = R, column by column by deflated preconditioned conjugate gradients
  # (all columns advance together, one block product per iteration)
  H_solve <- function(R) {
    R <- as.matrix(R)
    nr <- nrow(R)
    scale_cols <- function(M, v) M * rep(v, each = nr)
    deflate <- function(Z) Z - outer(u, colSums(Hu * Z) / uHu)
    norms <- sqrt(colSums(R^2))
    gam <- colSums(R[u == 1, , drop = FALSE]) / uHu
    Xs <- outer(u, gam)
    res <- R - outer(Hu, gam)
    Z <- deflate(Hd_solve(res))
    D <- Z
    rz <- colSums(res * Z)
    active <- norms > 0 & sqrt(colSums(res^2)) > tol * norms
    it <- 0L
    while (any(active)) {
      it <- it + 1L
      if (it > max_iter) {
        stop("the conjugate-gradient solves of the penalised Hessian did not converge in ",
             max_iter, " iterations (cg_max_iter).", call. = FALSE)
      }
      a <- which(active)
      Da <- D[, a, drop = FALSE]
      Q <- H_times(Da)
      step <- rz[a] / colSums(Da * Q)
      Xs[, a] <- Xs[, a, drop = FALSE] + scale_cols(Da, step)
      ra <- res[, a, drop = FALSE] - scale_cols(Q, step)
      res[, a] <- ra
      active[a] <- sqrt(colSums(ra^2)) > tol * norms[a]
      a <- which(active)
      if (!length(a)) break
      ra <- res[, a, drop = FALSE]
      Z <- deflate(Hd_solve(ra))
      rz_new <- colSums(ra * Z)
      D[, a] <- Z + scale_cols(D[, a, drop = FALSE], rz_new / rz[a])
      rz[a] <- rz_new
    }
    attr(Xs, "iterations") <- it
    Xs
  }
  # the covariates' block of H^-1 and the intercepts' part of its columns
  if (p) {
    Hb <- H_solve(rbind(matrix(0, m, p), diag(p)))
    Sinv <- Hb[m + seq_len(p), , drop = FALSE]
    Sinv <- (Sinv + t(Sinv)) / 2
    cov_ab <- Hb[seq_len(m), , drop = FALSE]
  } else {
    Sinv <- matrix(0, 0L, 0L)
    cov_ab <- matrix(0, m, 0L)
  }
  list(setup = setup, lambda = lambda, eta = eta, state = sysd$state, sysd = sysd,
       Sinv = Sinv, cov_ab = cov_ab, H_times = H_times, H_solve = H_solve,
       Hd_solve = Hd_solve, data_times = data_times, data_diag_times = data_diag_times,
       operator = TRUE)
}

# C M C' V on the intercepts (the covariates' rows pass unchanged), `solve`
# giving M V: C' V takes c times the sum of each column's intercept rows off
# them, C takes the c-weighted mean of the intercept rows off the result.
centred_solve <- function(sys, V, solve) {
  m <- sys$setup$m
  a <- seq_len(m)
  cc <- centring_weights(sys$setup)
  V <- as.matrix(V)
  V[a, ] <- V[a, , drop = FALSE] - outer(cc, colSums(V[a, , drop = FALSE]))
  Y <- solve(V)
  Y[a, ] <- Y[a, , drop = FALSE] - outer(rep(1, m), colSums(cc * Y[a, , drop = FALSE]))
  Y
}

# diag(G)_aa with its standard error, and the degrees of freedom with theirs,
# from `probes` Rademacher probes of the seed df_seed (see the top).
operator_nodes <- function(sys, probes = correction_probes) {
  setup <- sys$setup
  sysd <- sys$sysd
  m <- setup$m
  p <- setup$prob$p
  invd <- inverse_diagonal(sysd)
  cc <- centring_weights(setup)
  # diag(Gd)_aa exactly: diag(Hd^-1)_aa - 2 (Hd^-1 c)_a + c'Hd^-1 c
  ESd <- sysd$E %*% sysd$Sinv
  dd <- invd$diag + rowSums(ESd * sysd$E)
  hc <- sys$Hd_solve(matrix(c(cc, numeric(p))))[seq_len(m)]
  dd <- dd - 2 * hc + sum(cc * hc)
  Zp <- with_seed(setup$control$df_seed %||% 1, {
    matrix(sample(c(-1, 1), (m + p) * probes, replace = TRUE), m + p, probes)
  })
  G <- centred_solve(sys, Zp, sys$H_solve)
  Gd <- centred_solve(sys, Zp, sys$Hd_solve)
  corr <- (Zp * (G - Gd))[seq_len(m), , drop = FALSE]
  diag_est <- dd + rowMeans(corr)
  diag_se <- sqrt(invd$diag_se^2 + apply(corr, 1L, stats::var) / probes)
  # tr(G D'WD) - tr(Hd^-1 D'diag(W)D), per probe
  Hdz <- sys$Hd_solve(Zp)
  tr_corr <- colSums(G * sys$data_times(Zp)) - colSums(Hdz * sys$data_diag_times(Zp))
  edf_d <- inference_edf(sysd, invd)
  list(diag = diag_est, diag_se = diag_se, method = "estimate",
       edf = edf_d + mean(tr_corr), edf_se = stats::sd(tr_corr) / sqrt(probes))
}
