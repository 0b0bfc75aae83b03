# The sparse engine: the penalised system over the observed nodes and the
# unobserved nodes linked to them stays sparse (a sparse Cholesky factor or a
# preconditioned conjugate gradient, src/sparse-*.cpp), with any number of
# observations per node. At lambda = 0 the unobserved nodes are not tied to
# anything: that fit gives them a unit ridge (they hold no data, so it changes
# nothing else) and then their penalty-minimising values given the fit.

# The analysis (ordering, factor structure) of the latest network that a
# sparse fit factorised, kept for the next call on the same network: fitting
# several models to one network orders it once. One network at a time; none
# under lomvara_control(keep_analysis = FALSE).
factorised_network <- new.env(parent = emptyenv())

forget_analysis <- function() rm(list = ls(factorised_network), envir = factorised_network)

sparse_engine <- list(
  name = "sparse",

  available = function(prob, lambda) NULL,

  path = function(prob, lambda, control, want_df) {
    fam <- prob$fam
    # every node kept in its own place (all observed, or the observed and
    # hidden nodes in order): the Laplacian and positions as they are
    whole <- length(prob$observed) + length(prob$hidden) == prob$N &&
      (!length(prob$hidden) || !is.unsorted(c(prob$observed, prob$hidden)))
    keep <- if (whole) seq_len(prob$N) else c(prob$observed, prob$hidden)
    L <- if (whole) prob$laplacian else sub_laplacian(prob$laplacian, keep)
    node <- if (whole) prob$node else match(prob$node, keep)
    # a vector over the network's nodes cut to the kept ones (no copy when all are)
    kept <- if (whole) identity else function(v) v[keep]
    y <- fam$engine_y(prob$resp)
    ctrl <- sparse_engine_control(control, length(keep), df = want_df)
    keep_analysis <- !isFALSE(control$keep_analysis)
    if (!keep_analysis) forget_analysis()
    run <- function(lam, ridge, theta) {
      # the analysis of an earlier call on this problem (the lambda grid's
      # trial fits), else the latest factorised network's, which the engine
      # takes only where the network is the same
      ctrl$analysis <- prob$cache$sparse_analysis %||% factorised_network$analysis
      f <- sparse_engine_path(fam$name, prob$X, L, y, prob$resp$weights, prob$offset, node, ridge,
                              lam, theta, ctrl)
      if (is.environment(prob$cache)) assign("sparse_analysis", f$analysis, envir = prob$cache)
      if (keep_analysis && identical(f$solver, "cholesky") && !is.null(f$analysis))
        assign("analysis", f$analysis, envir = factorised_network)
      f
    }
    K <- length(lambda)
    m <- length(keep)
    on <- which(lambda > 0)
    free <- which(lambda == 0)
    # with every lambda > 0 the fit's own matrix is taken (below)
    alpha <- if (length(on) < K) matrix(NA_real_, m, K)
    beta <- matrix(NA_real_, prob$p, K)
    df <- rep(NA_real_, K)
    df_probes <- rep(NA_integer_, K)
    status <- integer(K)
    message <- character(K)
    put <- function(f, k) {
      if (!is.null(f$alpha)) alpha[, k] <<- f$alpha
      beta[, k] <<- f$beta
      df[k] <<- f$df
      df_probes[k] <<- f$df_probes
      status[k] <<- f$status
      message[k] <<- f$message
    }
    # a start given with the problem (a nearby fit), else one from the data
    theta <- if (!is.null(prob$start)) c(kept(prob$start$alpha), prob$start$beta)
             else c(kept(start_intercepts(prob)), numeric(prob$p))
    if (length(on)) {
      f <- run(lambda[on], kept(prob$ridge_path$engine), theta)
      if (!length(free)) rm(theta)
      if (length(on) == K) {
        # every lambda at once: the fit's own matrices, not copies
        alpha <- f$alpha
        beta <- matrix(f$beta, prob$p, K)
        f$alpha <- NULL
      }
      put(f, on)
      good <- on[f$status != 2L]
      if (length(free) && length(good)) {
        j <- good[length(good)]
        theta <- c(alpha[, j], beta[, j])
      }
    }
    if (length(free)) {
      r0 <- kept(prob$ridge_free$engine)
      r0[-seq_along(prob$observed)] <- 1
      f <- run(0, r0, theta)
      put(f, free)
    }
    full <- if (whole && !length(prob$hidden) && !length(prob$orphan)) {
      # every node observed, in order: the intercepts are the network's
      dimnames(alpha) <- list(prob$nodes, NULL)
      alpha
    } else {
      extend_to_network(prob, alpha[seq_along(prob$observed), , drop = FALSE],
                        if (length(prob$hidden)) alpha[-seq_along(prob$observed), , drop = FALSE])
    }
    rm(alpha)
    if (length(free) && length(prob$hidden)) {
      full[prob$hidden, free] <- harmonic_extension(prob, full[prob$observed, free, drop = FALSE])
    }
    list(alpha = full, beta = beta, df = df, df_probes = df_probes, status = status,
         message = message)
  }
)
