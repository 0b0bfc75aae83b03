# The two engines and the choice between them. Each engine is an object with
#   name
#   available(prob, lambda)  NULL when it can fit the problem, else why not
#   path(prob, lambda, control, want_df)
#                            fits every lambda (decreasing, each fit starting
#                            from the previous one) and returns
#                            list(alpha = N x K intercepts of every network node,
#                                 beta = p x K, df = K, df_probes = K (the random
#                                 probes each df estimates from, 0: exact),
#                                 status = K, message = K)
#                            with status 0 (converged), 1 (iteration cap),
#                            2 (failed: NA coefficients and the reason in
#                            `message`) or 3 (monotone likelihood).
# The dense engine (R/engine-dense.R) runs the compiled dense fits on the
# observed nodes, the unobserved ones eliminated; the sparse engine
# (R/engine-sparse.R) keeps every node linked to data in a sparse system.

engines <- function() list(dense = dense_engine, sparse = sparse_engine)

# The engine for `engine` = "auto", "dense" or "sparse". "auto" takes the
# dense engine only where it is eligible and fast: fewer than 200
# observations, no more unobserved nodes linked to data than observed ones
# (their elimination fills the dense system), and a family whose dense fit is
# not the slower one (the dense Cox fit takes diagonal Newton steps), within
# the dense engine's memory limit.
choose_engine <- function(engine, prob, lambda) {
  if (engine != "auto") {
    why <- engines()[[engine]]$available(prob, lambda)
    if (!is.null(why)) stop_arg("engine", "is \"", engine, "\" but ", why, ".")
    return(engines()[[engine]])
  }
  dense_ok <- is.null(dense_engine$available(prob, lambda)) &&
    !isTRUE(prob$fam$dense_bursts) && prob$nobs + prob$p < 200L &&
    length(prob$hidden) <= prob$nobs &&
    8 * dense_working_doubles(prob$nobs, prob$p, prob$fam) <= dense_memory_limit()
  if (dense_ok) dense_engine else sparse_engine
}

#' Computational engines of lomvara
#'
#' \code{lomvara()} fits with one of two engines; both give the same fits
#' (least squares to rounding, Newton fits to their tolerance).
#'
#' @section The dense engine:
#' The compiled dense fits work on the observed nodes, one observation per
#' node, with dense matrices: the unobserved nodes linked to data are
#' eliminated exactly (the Schur complement of the Laplacian, a dense matrix
#' over the observed nodes). It takes gaussian fits, and binomial fits of 0/1
#' data and Cox fits of right-censored data without case weights, offsets or
#' strata, with Breslow's handling of tied event times (or Efron's where no
#' event times tie, which is the same). Its Cox core takes Newton steps with the diagonal of the Hessian;
#' the fit runs it in short bursts and extrapolates between them. Its working
#' memory grows as the square of the number of observations: a fit that would
#' need more than \code{getOption("lomvara.max_dense_bytes")} (default half
#' the physical memory) stops at once with an error naming the size it needs.
#' Its degrees of freedom are the exact trace of the hat matrix.
#'
#' @section The sparse engine:
#' The sparse engine keeps the penalised system \eqn{Z'WZ + \lambda L +
#' R} (\eqn{Z'WZ} diagonal: the summed working weights of each node's
#' observations; \eqn{R} the ridge) sparse, with the observed nodes and the
#' unobserved nodes linked to them, and any number of observations per node:
#' memory and time are proportional to the observations and edges. It
#' solves by a sparse Cholesky factorisation (fill-reducing ordering analysed
#' once per path) or, when the factor would fill in (social networks) or
#' take long to compute (very large networks), by a preconditioned conjugate
#' gradient warm-started from the previous solution;
#' \code{lomvara_control(solver = )} forces one (see the solver choice
#' below). Covariates are
#' handled by eliminating the intercepts (a p x p system). Its Cox fits take
#' Newton steps on the exact Hessian of the penalised partial likelihood
#' (Breslow or Efron ties, strata, (start, stop] data, case weights): a
#' conjugate gradient preconditioned by the least-squares system at the
#' Hessian's diagonal, then a line search that never lowers the penalised
#' partial likelihood, so that they converge in tens of steps; a likelihood
#' that keeps rising while an estimate runs off is reported as monotone.
#' For Cox the degrees of freedom use the Hessian's diagonal. Degrees of freedom
#' are the trace of the hat matrix, \eqn{tr(A^{-1}W)} plus an exact term for
#' the covariates. Where the system is factorised and has at most
#' \code{df_factor_max} nodes (20,000) they are exact (for Cox, that trace
#' with the Hessian's diagonal), at every lambda of a path and at each fit's
#' own working weights: \eqn{tr(A^{-1}W)} is the derivative of
#' \eqn{\log\det A} along W, which one pass through the
#' factor with the derivatives of its dense steps gives (about two
#' factorisations' work; with the factorisation about a quarter of a selected
#' inversion of the factor, see \link{lomvara-inference}). Otherwise they are
#' exact (one solve per observed node) up to \code{df_exact_max} observed
#' nodes, and beyond that Hutchinson's estimate from probes of random signs
#' drawn from a fixed seed (reproducible), with each connected part's
#' constant, whose share of the trace is exactly 1 where its nodes carry no
#' ridge, taken out of the probes and counted exactly (standard error at
#' most \eqn{\sqrt{2\,(df - k)/probes}} for \eqn{k} such parts), as many
#' as bring that bound below
#' \code{df_rse} (1\%) of the estimate and at most \code{df_probes}: a
#' single probe on networks whose intercepts have more than 20,000 degrees of
#' freedom; \code{lomvara_control(df = FALSE)} skips them. The probes are the
#' same at every lambda; they are solved a block at a time (one pass over the
#' factor, or over the system for the diagonally preconditioned conjugate
#' gradient, serves several of them), and along a path a conjugate gradient
#' starts each one from its solution at the previous lambda. Along a gaussian
#' path whose system the conjugate gradient solves (and whose nodes all carry
#' weight), a probe's quadratic forms at every lambda come from one Lanczos
#' run in the inner product of the node weights, to a relative precision of
#' 1e-6: on the 100,000-node block model of \code{bench/path-cv.R} the
#' default path takes 12 s instead of 25. Elsewhere (binomial and poisson
#' fits) the conjugate gradient sums each probe's quadratic form along its
#' iterations and stops once that is good to about 1e-6 of itself, a
#' fraction of the iterations that a solution to a residual of 1e-6 takes;
#' a factorised system solves its probes with the factor of the fit's last
#' Newton step.
#'
#' @section The solver choice:
#' The conjugate gradient's preconditioner is the diagonal of the system
#' (Jacobi) or an aggregation multigrid cycle, built once per path from the
#' network alone (\code{lomvara_control(preconditioner = )}). At small lambda
#' the system is nearly diagonal and Jacobi needs a few dozen iterations; at
#' large lambda the smooth variations along the network, which the diagonal
#' cannot see, make it slow on grids and spatial networks (on a grid of
#' 100,000 nodes about 2,000 iterations, 3.5 s per solve at lambda = 1e4),
#' while the multigrid needs 20 to 45 iterations at every lambda on the grids
#' and random geometric graphs of \code{bench/preconditioner.R}, from 10,000
#' to a million nodes (0.4 s for that solve). Each of its iterations costs
#' about as much as five to eight of Jacobi's, so at small lambda, and on
#' random graphs without geometry such as block models (where Jacobi needs
#' at most about 60 iterations at any lambda), Jacobi is the faster. The
#' default, \code{"auto"}, starts with Jacobi and moves to the multigrid for
#' the rest of the path the first time a solve needs more than 100
#' iterations.
#'
#' \code{solver = "auto"} factorises when the predicted factor has at most
#' \code{max_factor_nnz} non-zeros and its factorisation at most
#' \code{max_factor_flops} operations. Measured against the multigrid
#' conjugate gradient (\code{bench/preconditioner.R}, one solve at lambda
#' from 100 to 1e5): on a 100,000-node grid (4e8 operations) the two are on a
#' par, 0.35 s against 0.25 to 0.4 s, and the factorisation is the faster on
#' smaller grids; on a million-node grid (2e10 operations) the conjugate
#' gradient is, 4 to 6 s against 19 to 27 s. A random geometric graph of a
#' million nodes factorises in 2e9 operations, 6.5 s against 12 to 28 s for
#' the conjugate gradient. The factorisation also gives exact degrees of
#' freedom (from the derivative of its log-determinant) and standard
#' deviations (from its selected inverse), where the
#' conjugate gradient estimates them with one solve per probe: end to end, a
#' gaussian fit with degrees of freedom on the 100,000-node grid at lambda =
#' 7e4 takes 1.3 s factorised, 6 s by the multigrid conjugate gradient and
#' 70 s by the Jacobi one. So the limit stays at 2e9 operations. Above
#' 20,000 nodes the factor is first predicted from a sampled ball of the
#' network scaled up as on a planar graph; only a prediction over a limit by
#' more than a factor 2 (social networks, large grids) goes to the conjugate
#' gradient on that evidence, because the scaling is rough (it puts the
#' factor of the million-node random geometric graph at 1.6 times its size).
#' Otherwise the whole network's analysis decides, and the factorisation
#' reuses it: the million-node random geometric graph (1.5e7 non-zeros, 1.8e9
#' operations) is factorised. That analysis (the ordering, computed on the
#' network renumbered in breadth-first order where that makes its links much
#' shorter, as on a network numbered at random, so that it keeps to nearby
#' memory; and the factor's structure) is made once per call of
#' \code{lomvara()}: the trial fits that set the top of the default grid and
#' the path itself share it. It is also kept after the call for the next one
#' on the same network (compared entry by entry; one network at a time, see
#' \code{keep_analysis} in \code{\link{lomvara_control}}): a second
#' one-lambda gaussian fit on the million-node random geometric graph takes
#' about 3 s against 5 to 6 s for the first, the time of CHOLMOD's
#' factorisation and solve with its analysis reused.
#'
#' Where \code{solver = "auto"} factorises, a system that its diagonal
#' dominates (small lambda, or large weights beside the penalty) is solved
#' instead by the conjugate gradient with the diagonal preconditioner when a
#' bound on its iterations (from the ratio of the system's diagonal and row
#' sums to the node weights) makes its solves cheaper than a factorisation
#' and the solves with the factor: along a path on a grid the smallest
#' lambdas of the default grid are then solved without factorising. The
#' bound depends on the system alone, so the same fit always takes the same
#' solver; a solve that misses it goes to the factorisation.
#'
#' Along a gaussian path, whose system changes with lambda alone, a run of
#' neighbouring lambdas (spanning a ratio of at most 81) is solved from one
#' factorisation at their geometric centre where a bound on the iterations
#' makes that clearly cheaper than a factorisation at each lambda: a Lanczos
#' process preconditioned by that factor serves every lambda of the run at
#' once (the system at lambda is the factorised one plus a multiple of the
#' penalty), each solution to the relative residual \code{cg_tol}, checked
#' against the system, and each degrees-of-freedom probe to a relative
#' precision of 1e-6. On the 100,000-node grid of \code{bench/path-cv.R} the
#' default path then takes 7 s instead of 9.6 and its 10-fold
#' cross-validation 48 s instead of 80; on random geometric graphs, whose
#' factorisation is cheap beside its solves, the bound keeps one
#' factorisation per lambda.
#' Such a run also takes the small lambdas that the diagonal conjugate
#' gradient would solve more cheaply than a factorisation where the run
#' costs less per lambda than that conjugate gradient: a path without
#' degrees of freedom (\code{lomvara_control(df = FALSE)}) on the 100,000-node
#' grid of \code{bench/path-cv.R} then takes 3.5-3.7 s instead of 4.4-4.5.
#' A run that does not converge within four times its bound (or
#' \code{cg_max_iter}) hands the rest of the path back to a factorisation at
#' each lambda, and \code{solver = "cholesky"} always factorises at each.
#'
#' @section The automatic choice:
#' \code{engine = "auto"} takes the dense engine only for small problems
#' that it can fit (fewer than 200 observations, no more unobserved nodes
#' linked to data than observed ones, one observation per node, and a
#' family whose dense fit is not the slower one: never for Cox), and the
#' sparse engine otherwise. \code{engine = "dense"} on a problem the dense
#' engine cannot fit is an error that says why.
#'
#' @name lomvara-engines
#' @aliases lomvara-engines
NULL
