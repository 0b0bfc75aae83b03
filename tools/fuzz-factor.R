# Fuzz cases for the sparse factor that outlives one call
# (src/sparse-factor.cpp), sourced by tools/fuzz-cases.R. The factor is an
# external pointer, which does not survive being sent to a child process:
# calls that need a live factor are expressions that make it in the child
# first. Cases: the harness's universal values and variants of the penalty
# at sparse_factor_new(); at every position of sparse_factor_set(),
# sparse_factor_solve() and sparse_factor_dlogdet() with a live factor; pairs
# of positions; a factor that was serialised (its address gone); solves and
# derivatives before any factorisation; a singular system, after which the
# factor must refuse both; and wrong argument counts.

factor_cases <- function(add_case, universal, pair_values, memory_capped) {
  n <- 4L
  Ld <- fuzz_path_laplacian(n)
  dgc <- fuzz_dgc
  L <- dgc(Ld)
  d <- c(1, 0, 0.5, 0)
  B <- matrix(c(1, -1, 0.5, 2, 0, 1, 1, 0), n, 2)
  corrupt <- function(slot, value) { m <- L; attr(m, slot) <- value; m }
  penalty_values <- list(
    "dense matrix" = Ld, "dsCMatrix" = Matrix::forceSymmetric(L),
    "dsCMatrix lower" = Matrix::forceSymmetric(L, uplo = "L"), "dtCMatrix" = Matrix::triu(L),
    "dgTMatrix" = methods::as(L, "TsparseMatrix"), "lgCMatrix" = L != 0,
    "asymmetric" = {m <- L; m[1, 2] <- 5; m}, "non-square" = L[, -4], "0x0" = L[0, 0],
    "1x1" = L[1, 1, drop = FALSE], "NA entry" = {m <- L; m@x[1] <- NA; m},
    "Inf entry" = {m <- L; m@x[1] <- Inf; m}, "huge entries" = L * 1e308,
    "negative definite" = -L, "all zero values" = L * 0, "empty pattern" = dgc(matrix(0, n, n)),
    "no diagonal entries" = dgc(Ld - diag(diag(Ld))),
    "slot p too short" = corrupt("p", L@p[-1]), "slot p decreasing" = corrupt("p", rev(L@p)),
    "slot i out of range" = corrupt("i", replace(L@i, 2, n)),
    "slot i negative" = corrupt("i", replace(L@i, 2, -1L)),
    "slot x too short" = corrupt("x", L@x[-1]), "slot x integer" = corrupt("x", as.integer(L@x)),
    "slot Dim wrong" = corrupt("Dim", c(5L, 5L))
  )
  lambda_values <- list("0" = 0, "-1" = -1, "NA" = NA_real_, "Inf" = Inf, "1e308" = 1e308,
                        "1e-300" = 1e-300, "two values" = c(1, 2), "integer" = 1L)
  d_values <- list("all zero" = numeric(n), "negative" = -d, "NA" = replace(d, 1, NA),
                   "Inf" = replace(d, 1, Inf), "one short" = d[-1], "one long" = c(d, 1),
                   "integer" = as.integer(c(1, 0, 1, 0)), "huge" = d * 1e308,
                   "matrix" = matrix(d, n, 1))
  B_values <- list("vector" = B[, 1], "one row fewer" = B[-1, ], "transposed" = t(B),
                   "NA" = replace(B, 1, NA), "Inf" = replace(B, 1, Inf),
                   "integer" = structure(as.integer(round(B)), dim = dim(B)), "no columns" = B[, 0],
                   "huge" = B * 1e308, "data.frame" = as.data.frame(B),
                   "sparse" = Matrix::Matrix(B, sparse = TRUE))

  # new
  one_new <- function(args, label) add_case("sparse_factor_new", args, paste0("(new) ", label))
  one_new(list(L = L), "valid baseline")
  for (v in names(c(universal, penalty_values))) {
    one_new(list(L = c(universal, penalty_values)[[v]]), paste0("L = ", v))
  }
  one_new(list(), "no arguments")
  one_new(list(L = L, extra = 1), "one argument too many")

  # set and solve with a live factor, made in the child
  live <- function(call) {
    bquote({
      f <- .Call("lomvara_sparse_factor_new", .(L), PACKAGE = "lomvara")
      .(call)
    })
  }
  set_call <- function(lambda, dd) {
    bquote(.Call("lomvara_sparse_factor_set", f, .(lambda), .(dd), PACKAGE = "lomvara"))
  }
  solve_call <- function(b) bquote(.Call("lomvara_sparse_factor_solve", f, .(b), PACKAGE = "lomvara"))
  dlogdet_call <- function(dl, dd) {
    bquote(.Call("lomvara_sparse_factor_dlogdet", f, .(dl), .(dd), PACKAGE = "lomvara"))
  }
  expr_case <- function(call, label) add_case("expr", list(live(call)), label, "expr")
  expr_case(bquote({ .(set_call(1, d)); .(solve_call(B)) }), "(set, solve) valid baseline")
  expr_case(bquote({ .(set_call(1, d)); .(set_call(0.1, d + 1)); .(solve_call(B)) }),
            "(set, solve) refactorised")
  expr_case(solve_call(B), "(solve) before any factorisation")
  expr_case(bquote({ try(.(set_call(1, numeric(n))), silent = TRUE); .(solve_call(B)) }),
            "(solve) after a singular system")
  expr_case(bquote({ .(set_call(1, d)); .(dlogdet_call(1, d)) }), "(dlogdet) valid baseline")
  expr_case(dlogdet_call(1, d), "(dlogdet) before any factorisation")
  expr_case(bquote({ try(.(set_call(1, numeric(n))), silent = TRUE); .(dlogdet_call(1, d)) }),
            "(dlogdet) after a singular system")
  for (v in names(c(universal, lambda_values))) {
    expr_case(bquote({ .(set_call(1, d)); .(dlogdet_call(c(universal, lambda_values)[[v]], d)) }),
              paste0("(dlogdet) dlambda = ", v))
  }
  for (v in names(c(universal, d_values))) {
    expr_case(bquote({ .(set_call(1, d)); .(dlogdet_call(1, c(universal, d_values)[[v]])) }),
              paste0("(dlogdet) dd = ", v))
  }
  for (v in names(c(universal, lambda_values))) {
    expr_case(set_call(c(universal, lambda_values)[[v]], d), paste0("(set) lambda = ", v))
  }
  for (v in names(c(universal, d_values))) {
    expr_case(set_call(1, c(universal, d_values)[[v]]), paste0("(set) d = ", v))
  }
  for (v in names(c(universal, B_values))) {
    expr_case(bquote({ .(set_call(1, d)); .(solve_call(c(universal, B_values)[[v]])) }),
              paste0("(solve) B = ", v))
  }
  for (v1 in names(pair_values)) for (v2 in names(pair_values)) {
    expr_case(set_call(pair_values[[v1]], pair_values[[v2]]),
              paste0("(set) lambda = ", v1, ", d = ", v2))
  }
  # the factor position: anything but a live factor, including one sent
  # from another process
  sent <- .Call("lomvara_sparse_factor_new", L, PACKAGE = "lomvara")
  others <- c(universal, list("serialised factor" = sent, "environment" = new.env()))
  for (v in names(others)) {
    add_case("sparse_factor_set", list(factor = others[[v]], lambda = 1, d = d),
             paste0("(set) factor = ", v))
    add_case("sparse_factor_solve", list(factor = others[[v]], B = B),
             paste0("(solve) factor = ", v))
    add_case("sparse_factor_dlogdet", list(factor = others[[v]], dlambda = 1, dd = d),
             paste0("(dlogdet) factor = ", v))
  }
  add_case("sparse_factor_set", list(factor = sent, lambda = 1), "(set) one argument too few")
  add_case("sparse_factor_solve", list(factor = sent, B = B, extra = 1),
           "(solve) one argument too many")
  add_case("sparse_factor_dlogdet", list(factor = sent, dlambda = 1), "(dlogdet) one argument too few")
}
