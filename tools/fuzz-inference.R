# Fuzz cases for the routine of the standard errors and smoothing criteria on
# networks solved by conjugate gradients (src/sparse-inference.cpp), sourced
# by tools/fuzz-cases.R: the harness's universal values at every position,
# then wrong variants of each valid value (a dgCMatrix with each slot
# corrupted, other classes, right-hand sides of the wrong shape or type, a
# control list with each entry wrong), pairs of positions, the smallest
# systems and wrong argument counts.

inference_cases <- function(add_case, universal, pair_values, memory_capped) {
  n <- 4L
  Ad <- fuzz_path_laplacian(n)
  diag(Ad) <- diag(Ad) + c(1, 0.5, 0.2, 2)
  dgc <- fuzz_dgc
  A <- dgc(Ad)
  B <- matrix(c(1, -1, 0.5, 2, 0, 1, 1, 0), n, 2)
  ctrl <- list(probes = 5, diag_probes = 4, lanczos_steps = 3, seed = 2, cg_tol = 1e-10,
               cg_max_iter = 100)
  baselines <- list(
    "everything" = list(A = A, B = B, control = ctrl),
    "log-determinant only" = list(A = A, B = NULL, control = replace(ctrl, "diag_probes", list(0)))
  )
  system_values <- function() {
    out <- list(
      "dense matrix" = Ad, "dsCMatrix" = Matrix::forceSymmetric(A), "dtCMatrix" = Matrix::triu(A),
      "dgTMatrix" = methods::as(A, "TsparseMatrix"), "lgCMatrix" = A != 0,
      "asymmetric" = {m <- A; m[1, 2] <- 5; m}, "non-square" = A[, -4], "0x0" = A[0, 0],
      "NA entry" = {m <- A; m@x[1] <- NA; m}, "Inf entry" = {m <- A; m@x[1] <- Inf; m},
      "huge entries" = A * 1e308, "negative definite" = -A, "all zero" = A * 0,
      "zero diagonal" = dgc(Ad - diag(diag(Ad))),
      "indefinite" = dgc(Ad - diag(3, n)),
      "plain list with the slots" = list(i = A@i, p = A@p, x = A@x, Dim = A@Dim)
    )
    bad <- list(
      Dim = list(c(5L, 5L), c(3L, 3L), c(0L, 0L), c(-1L, -1L), c(NA, NA), 4L, c(4, 4)),
      p = list(A@p[-1], A@p + 1L, rev(A@p), replace(A@p, n + 1L, A@p[n + 1L] + 5L),
               replace(A@p, 2, NA), as.double(A@p), integer(0)),
      i = list(replace(A@i, 2, n), replace(A@i, 2, -1L), replace(A@i, 2, NA),
               replace(A@i, 1:2, A@i[2:1]), A@i[-1], as.double(A@i), integer(0)),
      x = list(A@x[-1], as.integer(A@x), as.character(A@x), numeric(0))
    )
    for (slot in names(bad)) {
      for (k in seq_along(bad[[slot]])) {
        m <- A
        attr(m, slot) <- bad[[slot]][[k]]
        out[[sprintf("slot %s: %s", slot, paste(deparse(bad[[slot]][[k]]), collapse = ""))]] <- m
      }
      m <- A
      attr(m, slot) <- NULL
      out[[paste("slot", slot, "dropped")]] <- m
    }
    out
  }
  rhs_values <- function() {
    list("vector" = B[, 1], "one row fewer" = B[-1, ], "transposed" = t(B), "NA" = replace(B, 1, NA),
         "Inf" = replace(B, 1, Inf), "integer" = structure(as.integer(round(B)), dim = dim(B)),
         "no columns" = B[, 0], "zero" = B * 0, "huge" = B * 1e308,
         "data.frame" = as.data.frame(B), "sparse" = Matrix::Matrix(B, sparse = TRUE))
  }
  control_values <- function(v) {
    set <- function(name, value) { v[name] <- list(value); v }
    out <- list("list()" = list(), "unnamed" = unname(v), "numeric vector" = c(probes = 3),
                "NA name" = stats::setNames(list(1), NA_character_),
                "environment" = list2env(list(probes = 3)), "unknown entry" = set("probe", 3))
    bad <- list(NA, NaN, -1, 0, 1, 1.5, Inf, 1e308, "a", c(1, 2), list(1), TRUE, NA_integer_,
                numeric(0))
    for (nm in names(v)) {
      for (x in bad) out[[paste0(nm, " = ", paste(deparse(x), collapse = ""))]] <- set(nm, x)
      out[[paste(nm, "dropped")]] <- v[setdiff(names(v), nm)]
    }
    out
  }

  for (nm in names(baselines)) {
    base <- baselines[[nm]]
    one <- function(args, label) add_case("sparse_inference", args, paste0("(", nm, ") ", label))
    one(base, "valid baseline")
    for (a in names(base)) {
      derived <- switch(a, A = system_values(), B = rhs_values(),
                        control = control_values(base$control))
      vals <- c(universal, derived)
      for (v in names(vals)) {
        args <- base
        args[a] <- list(vals[[v]])
        one(args, paste0(a, " = ", v))
      }
    }
    for (pr in utils::combn(names(base), 2, simplify = FALSE)) {
      for (v1 in names(pair_values)) for (v2 in names(pair_values)) {
        args <- base
        args[pr[1]] <- list(pair_values[[v1]])
        args[pr[2]] <- list(pair_values[[v2]])
        one(args, paste0(pr[1], " = ", v1, ", ", pr[2], " = ", v2))
      }
    }
    for (nn in 1:2) {
      args <- base
      args$A <- dgc(if (nn == 1) matrix(2, 1, 1) else matrix(c(2, -1, -1, 2), 2, 2))
      if (!is.null(args$B)) args$B <- matrix(seq_len(nn) / 3, nn, 1)
      one(args, sprintf("consistent system n = %d", nn))
    }
    one(list(), "no arguments")
    one(base[-length(base)], "one argument too few")
    one(c(base, list(extra = 1)), "one argument too many")
  }
}
