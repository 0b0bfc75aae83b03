#' Control of the fits
#'
#' Every default of the fits lives here: the Newton controls (whose
#' defaults depend on the family), the convergence check, the degrees of
#' freedom and the sparse engine's solvers.
#'
#' @param tol tolerance on the relative change of the coefficients between
#'   two Newton steps; \code{NULL} gives the family's default (\code{1e-8};
#'   \code{1e-10} for Cox).
#' @param max_iter cap on the number of Newton steps per lambda; \code{NULL}
#'   gives the family's default (100; 2000 for the Cox fits of the dense
#'   engine, whose steps use only the diagonal of the Hessian).
#' @param verbose print the progress of every Newton step.
#' @param score_tol a fit counts as converged when the largest scaled
#'   penalised score at the returned coefficients is below this value.
#' @param solver linear solver of the sparse engine: \code{"auto"} (a sparse
#'   Cholesky factorisation unless its predicted factor is large, as on
#'   social networks, then a preconditioned conjugate gradient),
#'   \code{"cholesky"} or \code{"cg"}. The dense engine ignores it.
#' @param df compute the effective degrees of freedom at every lambda
#'   (\code{FALSE} skips them, which saves time on large networks; \code{df}
#'   of the fit is then \code{NA}).
#' @param df_factor_max,df_exact_max,df_probes,df_seed,df_rse on the sparse
#'   engine, where the system is factorised and has at most
#'   \code{df_factor_max} nodes, the trace of the hat matrix is exact, from
#'   the derivative of the factor's log-determinant (beyond 20,000 nodes that
#'   costs more than the probes). Elsewhere it is exact (one
#'   solve per observed node) up to \code{df_exact_max} observed nodes, and
#'   beyond that Hutchinson's estimate from at most \code{df_probes} random
#'   sign probes drawn from the seed \code{df_seed} (which also seeds the
#'   probes of the intercepts' standard deviations and of the smoothing
#'   criteria on such networks). Each connected part of the network whose
#'   nodes carry no ridge adds exactly 1 to the trace (its constant): the
#'   probes, projected off those constants, estimate only the rest,
#'   \eqn{t - k} for \eqn{k} such parts, which removes most of their
#'   variance where the trace is a few units (the top of a path). The probes
#'   stop early once the bound on the estimate's relative standard error,
#'   \eqn{\sqrt{2 (t - k) / r} / t} after \eqn{r} probes with estimate \eqn{t},
#'   is below \code{df_rse}: with the default 0.01, one probe where the
#'   intercepts' degrees of freedom exceed 20,000, ten at 2,000, all
#'   \code{df_probes} below 1,000; \code{df_rse = 0} always takes
#'   \code{df_probes}. For a converged binomial or poisson fit the probes
#'   are solved with the system of its last Newton step, whose working
#'   weights are the fit's to within its \code{tol} (the estimate changes
#'   by about that much, far less than its own error), rather than with a
#'   system set up again at the fit.
#' @param cg_tol,cg_max_iter relative residual at which a conjugate-gradient
#'   solve stops, and its iteration cap (\code{NULL}: \code{max(1000, 2 m)}
#'   for a system of m nodes); the same for the runs of lambdas of a
#'   gaussian path solved from one factorisation (see \link{lomvara-engines},
#'   "The solver choice").
#' @param inexact_newton on the sparse engine, where the Newton steps of a
#'   binomial or poisson fit are solved by the conjugate gradient: far from
#'   the fit a step's solve stops at a relative residual of 0.1 times the
#'   square of the previous step's relative change (at most 1e-4, at least
#'   \code{cg_tol}), and the fit counts as converged only after a step
#'   solved to \code{cg_tol}; about half the iterations of the conjugate
#'   gradient on large networks, for the same fit to the tolerances.
#'   \code{FALSE} solves every step to \code{cg_tol}. Factorised systems are
#'   solved exactly either way.
#' @param preconditioner preconditioner of the sparse engine's conjugate
#'   gradient: \code{"jacobi"} (the diagonal of the system: cheapest per
#'   iteration, and enough at small lambda and on networks without geometry,
#'   such as block models, but its iterations grow into the thousands at
#'   large lambda on grids and spatial networks), \code{"multigrid"} (an
#'   aggregation multigrid cycle built once per network, whose iterations
#'   stay in the tens as lambda and the network grow, at a few times the cost
#'   of a Jacobi iteration), or \code{"auto"}: Jacobi until a solve needs more
#'   than 100 iterations, then multigrid for the rest of the path. Every
#'   choice stops at the same relative residual \code{cg_tol}.
#' @param max_factor_nnz,max_factor_flops \code{solver = "auto"} factorises
#'   when the predicted Cholesky factor has at most this many non-zeros and
#'   its factorisation at most this many operations.
#' @param dense_hessian_max standard errors of families whose Hessian in the
#'   linear predictor is dense (Cox) form the dense penalised Hessian up to
#'   this many intercepts and covariates; beyond, they solve with its exact
#'   products by conjugate gradients (see \link{lomvara-inference}).
#' @param threads threads of the sparse engine's loops within one fit (its
#'   conjugate gradient, the family's working weights, responses and sums,
#'   the sums over nodes and the Cox risk sets), in a build with OpenMP; one
#'   unless asked for. The fit is the same whatever the number (every sum
#'   runs over the same blocks in the same order). Values above the number
#'   of available cores are allowed but gain nothing. The dense engine, the
#'   factorisation and a build without OpenMP run on one thread, and so does
#'   a fit in a process forked (as by \code{parallel::mclapply()}) after a
#'   fit that ran threads, where OpenMP's threads would not start.
#' @param keep_analysis keep the sparse engine's analysis of a network it
#'   factorised (the fill-reducing ordering and the factor's structure) after
#'   the call, for the next call on the same network: a later fit on it
#'   (another response, covariates, family or lambda) skips that work, about
#'   half of a one-lambda gaussian fit on a random geometric graph. One
#'   network's analysis is kept at a time (a fit that factorises another
#'   network replaces it); it takes about 1.6 times the memory of the
#'   network's Laplacian as a \code{dgCMatrix} (170 MB for a random
#'   geometric graph of a million nodes, whose Laplacian takes 107 MB).
#'   Whatever the engine, the network as read (its Laplacian and connected
#'   components) is kept too when it was given as a sparse \pkg{Matrix} and
#'   reading it gave no message or warning: a later call
#'   with an \code{identical()} network (the same object is recognised at
#'   once) skips the reading and its checks, about a sixth of such a fit on
#'   a random geometric graph of 1e5 nodes. The kept Laplacian, with its
#'   node names, is the \code{laplacian} of the fit returned (no more memory
#'   while that fit is kept; 183 MB for the million-node random geometric
#'   graph given as a 107 MB \code{dgCMatrix}), and the network object given
#'   is held on to. \code{FALSE} neither takes nor keeps
#'   either, and drops what an earlier call kept. The fits are the same
#'   either way. The dense engine, which does not order the network, keeps
#'   no analysis.
#' @return A list of class \code{"lomvara_control"}.
#' @seealso \code{\link{lomvara}}, \link{lomvara-engines}
#' @examples
#' lomvara_control(max_iter = 1000)
#' lomvara_control(solver = "cg", df = FALSE)
#' @export
lomvara_control <- function(tol = NULL, max_iter = NULL, verbose = FALSE, score_tol = 1e-5,
                            solver = c("auto", "cholesky", "cg"), df = TRUE,
                            df_factor_max = 20000, df_exact_max = 1000, df_probes = 20,
                            df_seed = 1, df_rse = 0.01,
                            cg_tol = 1e-10, cg_max_iter = NULL, inexact_newton = TRUE,
                            preconditioner = c("auto", "multigrid", "jacobi"),
                            max_factor_nnz = 2e7, max_factor_flops = 2e9,
                            dense_hessian_max = 5000, threads = 1L, keep_analysis = TRUE) {
  if (!is.null(tol)) tol <- check_number(tol, "tol", lower = 0)
  if (!is.null(max_iter)) max_iter <- check_number(max_iter, "max_iter", lower = 1, integer = TRUE)
  if (!is.null(cg_max_iter)) {
    cg_max_iter <- check_number(cg_max_iter, "cg_max_iter", lower = 1, integer = TRUE)
  }
  structure(list(
    tol = tol, max_iter = max_iter,
    verbose = check_flag(verbose, "verbose"),
    score_tol = check_number(score_tol, "score_tol", lower = 0),
    solver = check_choice(solver, c("auto", "cholesky", "cg"), "solver"),
    df = check_flag(df, "df"),
    df_factor_max = check_number(df_factor_max, "df_factor_max", lower = 0),
    df_exact_max = check_number(df_exact_max, "df_exact_max", lower = 0),
    df_probes = check_number(df_probes, "df_probes", lower = 1, integer = TRUE),
    df_seed = check_number(df_seed, "df_seed", lower = 0, upper = 2^31 - 1, integer = TRUE),
    df_rse = check_number(df_rse, "df_rse", lower = 0),
    cg_tol = check_number(cg_tol, "cg_tol", lower = 1e-16, upper = 1),
    cg_max_iter = cg_max_iter,
    inexact_newton = check_flag(inexact_newton, "inexact_newton"),
    preconditioner = check_choice(preconditioner, c("auto", "multigrid", "jacobi"),
                                  "preconditioner"),
    max_factor_nnz = check_number(max_factor_nnz, "max_factor_nnz", lower = 0),
    max_factor_flops = check_number(max_factor_flops, "max_factor_flops", lower = 0),
    dense_hessian_max = check_number(dense_hessian_max, "dense_hessian_max", lower = 0),
    threads = check_number(threads, "threads", lower = 1, integer = TRUE),
    keep_analysis = check_flag(keep_analysis, "keep_analysis")
  ), class = "lomvara_control")
}

# The family's Newton defaults filled in.
complete_control <- function(control, fam) {
  if (is.null(control$tol)) control$tol <- fam$defaults$tol
  if (is.null(control$max_iter)) control$max_iter <- fam$defaults$max_iter
  control
}

# The control list of the compiled sparse engine, every field given, for a
# system of m nodes.
sparse_engine_control <- function(control, m, df = control$df) {
  list(tol = as.double(control$tol), max_iter = as.double(control$max_iter),
       verbose = isTRUE(control$verbose), solver = control$solver,
       cg_tol = as.double(control$cg_tol),
       cg_max_iter = as.double(if (is.null(control$cg_max_iter)) max(1000, 2 * m)
                               else control$cg_max_iter),
       inexact_newton = !isFALSE(control$inexact_newton),
       preconditioner = control$preconditioner %||% "auto",
       max_factor_nnz = as.double(control$max_factor_nnz),
       max_factor_flops = as.double(control$max_factor_flops),
       df = isTRUE(df), df_factor_max = as.double(control$df_factor_max),
       df_exact_max = as.double(control$df_exact_max),
       df_probes = as.double(control$df_probes), df_seed = as.double(control$df_seed),
       df_rse = as.double(if (is.null(control$df_rse)) 0.01 else control$df_rse),
       ties = if (is.null(control$ties)) "breslow" else control$ties,
       threads = as.double(if (is.null(control$threads)) 1L else control$threads))
}
